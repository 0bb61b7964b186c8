// The device's EEPROM: the information block (identification, name, the
// interface count that reveals the audio interfaces) and the list of
// defective pixels, read at every bring-up; the audio link bit and the
// defect slots of the ASIC that follow from them.
//
// The EEPROM read request carries 1 to 8 bytes, so every logical read of n
// bytes goes out as consecutive requests of at most 8 bytes in address
// order, each followed by the 5 ms the EEPROM needs between transfers. The
// defect list's 256-byte page rule decides where its logical reads start.
//
// All multi-byte numbers in the EEPROM are little-endian. PASSIVE_LEVEL;
// register accesses are serialised by the register access mark.
#include "driver/config/registry.h"

namespace {

constexpr ULONG kEepromRequestBytes = 8;
constexpr LONGLONG kEepromPause = -50000;       // 5 ms, relative, 100 ns units
constexpr ULONG kEepromAddressLimit = 0x10000;  // addresses are 16-bit
constexpr ULONG kEepromPageBytes = 256;

constexpr ULONG kHeaderBytes = 24;
constexpr ULONG kDeviceDescriptorBytes = 18;
constexpr ULONG kBlockOffset = 20;  // from the device descriptor
constexpr ULONG kConfigurationBytes = 9;
constexpr ULONG kStringBytes = 30;
constexpr ULONG kStringBufferBytes = 256;
constexpr ULONG kDefectEntryBytes = 3;

const UCHAR kSignature[4] = {0x03, 0x56, 0xAA, 0x55};

// Header offsets of the 16-bit addresses.
constexpr ULONG kDeviceDescriptorAt = 4;
constexpr ULONG kDefectListAt = 10;
constexpr ULONG kStringAt = 12;
constexpr ULONG kHighSpeedConfigurationAt = 14;
constexpr ULONG kFullSpeedConfigurationAt = 16;

// The audio interfaces make three interfaces in all.
constexpr UCHAR kInterfacesWithAudio = 3;

constexpr USHORT kRegisterAudioLink = 0x8140;  // bit 2: audio link enabled
constexpr UCHAR kAudioLinkBit = 0x04;
constexpr USHORT kRegisterDefectSlot = 0x8068;  // three bytes per slot

constexpr USHORT Word(const UCHAR* bytes, ULONG offset)
{
    return static_cast<USHORT>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The logical reads of a range: within one page one read; otherwise the rest
// of the first page, whole pages, then the part of the last page.
NTSTATUS ReadPaged(MinidriverContext* ctx, ULONG address, ULONG length, PUCHAR buffer)
{
    PAGED_CODE();

    ULONG done = 0;
    while (done < length) {
        const ULONG at = address + done;
        const ULONG pageRest = kEepromPageBytes - (at % kEepromPageBytes);
        const ULONG part = length - done < pageRest ? length - done : pageRest;
        const NTSTATUS status = ReadEeprom(ctx, at, part, buffer + done);
        if (!NT_SUCCESS(status)) return status;
        done += part;
    }
    return STATUS_SUCCESS;
}

// The defect list at Address: a 4-byte count of 1..256, then count 24-bit
// positions. The list replaces the old one only when every read succeeded.
NTSTATUS ReadDefectList(MinidriverContext* ctx, ULONG address)
{
    PAGED_CODE();

    UCHAR countBytes[4] = {};
    NTSTATUS status = ReadEeprom(ctx, address, sizeof(countBytes), countBytes);
    if (!NT_SUCCESS(status)) return status;
    const ULONG count = countBytes[0] | (countBytes[1] << 8) | (countBytes[2] << 16) |
                        (static_cast<ULONG>(countBytes[3]) << 24);
    if (count < 1 || count > DEFECT_LIST_CAPACITY) return STATUS_SUCCESS;

    const ULONG bytes = count * kDefectEntryBytes;
    auto* entries =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, LUMACAP_POOL_TAG));
    if (entries == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    status = ReadPaged(ctx, address + sizeof(countBytes), bytes, entries);
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < count; ++i) {
            const PUCHAR entry = entries + i * kDefectEntryBytes;
            ctx->Defects.Positions[i] = entry[0] | (entry[1] << 8) | (entry[2] << 16);
        }
        ctx->Defects.Count = count;
    }
    ExFreePoolWithTag(entries, LUMACAP_POOL_TAG);
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

NTSTATUS ReadEeprom(MinidriverContext* Context, ULONG Address, ULONG Length, PUCHAR Buffer)
{
    PAGED_CODE();

    // The request's address is 16 bits: a range past the last address would
    // wrap to the start of the EEPROM and read the wrong bytes.
    if (Address >= kEepromAddressLimit || Length > kEepromAddressLimit - Address)
        return STATUS_INVALID_PARAMETER;

    LARGE_INTEGER pause;
    pause.QuadPart = kEepromPause;
    for (ULONG done = 0; done < Length;) {
        const ULONG part =
            Length - done < kEepromRequestBytes ? Length - done : kEepromRequestBytes;
        const NTSTATUS status = RegisterAccess(Context, FALSE, CameraCommandReadEeprom, part,
                                               static_cast<USHORT>(Address + done), Buffer + done);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        if (!NT_SUCCESS(status)) return status;
        done += part;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadEepromInfo(MinidriverContext* Context)
{
    PAGED_CODE();

    EepromInfo* info = &Context->Eeprom;
    UCHAR header[kHeaderBytes] = {};
    UCHAR descriptor[kDeviceDescriptorBytes] = {};
    UCHAR block[EEPROM_BLOCK_BYTES] = {};
    UCHAR configuration[kConfigurationBytes] = {};
    UCHAR text[kStringBufferBytes] = {};
    NTSTATUS status;

    info->Valid = 0;
    info->IdVendor = 0;
    info->IdProduct = 0;
    info->InterfaceCount = 0;
    RtlZeroMemory(info->Name, sizeof(info->Name));

    status = ReadEeprom(Context, 0, sizeof(header), header);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < sizeof(kSignature); ++i) {
        if (header[i] != kSignature[i]) return STATUS_SUCCESS;
    }
    info->Valid = 1;

    const ULONG descriptorAt = Word(header, kDeviceDescriptorAt);
    status = ReadEeprom(Context, descriptorAt, sizeof(descriptor), descriptor);
    if (!NT_SUCCESS(status)) return status;
    info->IdVendor = Word(descriptor, 8);
    info->IdProduct = Word(descriptor, 10);

    status = ReadEeprom(Context, descriptorAt + kBlockOffset, sizeof(block), block);
    if (!NT_SUCCESS(status)) return status;
    RtlCopyMemory(info->Block, block, sizeof(block));

    const ULONG configurationAt =
        Word(header, CameraDeviceType.BusSpeed == BUS_SPEED_HIGH ? kHighSpeedConfigurationAt
                                                                 : kFullSpeedConfigurationAt);
    status = ReadEeprom(Context, configurationAt, sizeof(configuration), configuration);
    if (!NT_SUCCESS(status)) return status;
    info->InterfaceCount = configuration[4];

    status = ReadEeprom(Context, Word(header, kStringAt), kStringBytes, text);
    if (!NT_SUCCESS(status)) return status;
    // UTF-16 code units from byte 2 on, up to and including the first zero
    // unit; the buffer past the 30 bytes read is zero, so one always comes.
    for (ULONG unit = 0; unit < EEPROM_NAME_UNITS - 1; ++unit) {
        const WCHAR c = static_cast<WCHAR>(text[2 + 2 * unit] | (text[3 + 2 * unit] << 8));
        info->Name[unit] = c;
        if (c == 0) break;
    }

    const ULONG defectsAt = Word(header, kDefectListAt);
    if (defectsAt == 0) return STATUS_SUCCESS;
    return ReadDefectList(Context, defectsAt);
}

// ---------------------------------------------------------------------------
// What follows from them
// ---------------------------------------------------------------------------

VOID DetectAudioLink(MinidriverContext* Context)
{
    PAGED_CODE();

    EepromInfo* info = &Context->Eeprom;
    info->AudioLink = (info->Valid == 1 && info->InterfaceCount == kInterfacesWithAudio) ? 1 : 0;

    UCHAR value = 0;
    if (!NT_SUCCESS(ReadAsicRegister(Context, kRegisterAudioLink, &value))) return;
    value = info->AudioLink ? static_cast<UCHAR>(value | kAudioLinkBit)
                            : static_cast<UCHAR>(value & ~kAudioLinkBit);
    WriteAsicRegister(Context, kRegisterAudioLink, value);
}

VOID ProgramDefectList(MinidriverContext* Context)
{
    PAGED_CODE();

    // Always all 64 slots, unused ones as 0, 0, 0; positions beyond the 64th
    // are never programmed. Failed writes are not retried.
    const DefectList* defects = &Context->Defects;
    for (ULONG i = 0; i < DEFECT_PROGRAMMED_SLOTS; ++i) {
        UCHAR bytes[3] = {0, 0, 0};
        if (i < defects->Count) {
            const ULONG position = defects->Positions[i];
            const USHORT row = static_cast<USHORT>(position / DEFECT_FRAME_WIDTH + 3);
            const USHORT column = static_cast<USHORT>(position % DEFECT_FRAME_WIDTH + 2);
            bytes[0] = static_cast<UCHAR>(((row >> 8) & 7) * 8 + ((column >> 8) & 7));
            bytes[1] = static_cast<UCHAR>(row & 0xFF);
            bytes[2] = static_cast<UCHAR>(column & 0xFF);
        }
        for (UCHAR byte : bytes) WriteAsicRegister(Context, kRegisterDefectSlot, byte);
    }
}

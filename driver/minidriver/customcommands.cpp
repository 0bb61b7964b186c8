// The custom command set: still-button state, still picture, capture state,
// device identity, picture buffer size, and the debug commands (their own
// file). Ids not listed give STATUS_NOT_SUPPORTED for get and set.
//
// Everything here runs at PASSIVE_LEVEL on the property request path; the
// still picture blocks its caller for up to 5 s.
#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"

namespace {

#define COMMAND_VALUE_OFFSET 24
#define COMMAND_SHORT_BYTES 32  // header + 8 bytes
#define COMMAND_33_BYTES 40
#define IDENTITY_BYTES 176
#define IDENTITY_NAME_OFFSET 28
#define IDENTITY_NAME_BYTES 128
#define IDENTITY_BLOCK_OFFSET 156

// The still button's registers and the bit that shows its level.
#define ASIC_REGISTER_BUTTON_LEVEL 0x8175
#define ASIC_REGISTER_BUTTON_LATCH 0x0FFC
#define BUTTON_LEVEL_BIT 0x08

// Still-button answers of item 32.
#define BUTTON_PRESSED_WHILE_OPEN 1
#define BUTTON_PRESSED_WHILE_CLOSED 11

// Relative 50 ms, in 100 ns units: the latch's settling time after a clear.
constexpr LONGLONG kLatchClearDelay = -500000;

// The version the custom command 52 reports for this command set.
#define COMMAND_SET_VERSION 2

enum SnapshotWiring : ULONG {
    SnapshotLevelLowWhenPressed = 0,
    SnapshotLatchOnly = 1,
    SnapshotLevelHighWhenPressed = 2,
};

struct CommandItem {
    ULONG Id;
    ULONG MinBytes;  // 0: the still picture's size, from the library
};

// The value size each item needs before it is read or written.
const CommandItem kCommandSizes[] = {
    {.Id = 32, .MinBytes = COMMAND_SHORT_BYTES},
    {.Id = 33, .MinBytes = COMMAND_33_BYTES},
    {.Id = 34, .MinBytes = 0},
    {.Id = 35, .MinBytes = COMMAND_SHORT_BYTES},
    {.Id = 50, .MinBytes = COMMAND_SHORT_BYTES},
    {.Id = 51, .MinBytes = COMMAND_SHORT_BYTES},
    {.Id = 52, .MinBytes = COMMAND_SHORT_BYTES},
    {.Id = 53, .MinBytes = 4128},
    {.Id = 54, .MinBytes = 160},
    {.Id = 55, .MinBytes = 4136},
    {.Id = 56, .MinBytes = COMMAND_SHORT_BYTES},
    {.Id = 60, .MinBytes = IDENTITY_BYTES},
    {.Id = 61, .MinBytes = COMMAND_SHORT_BYTES},
};

// FALSE for an unknown id; else *Needed is the least value size of Id.
BOOLEAN CommandSize(MinidriverContext* Context, ULONG Id, PULONG Needed)
{
    for (const CommandItem& item : kCommandSizes) {
        if (item.Id != Id) continue;
        *Needed = item.MinBytes != 0 ? item.MinBytes : StillPictureValueSize(Context);
        return TRUE;
    }
    return FALSE;
}

inline VOID WriteUshort(PUCHAR Value, ULONG Offset, USHORT V)
{
    RtlCopyMemory(Value + Offset, &V, sizeof(V));
}

// Item 32.
VOID GetButtonState(MinidriverContext* Context, PUCHAR Value, PULONG ActualBytes)
{
    PAGED_CODE();
    const BOOLEAN open = Context->CaptureOpen != 0;
    if (!open && Context->NBSelectiveSuspend == 1) {
        InterlockedExchange(&Context->DeviceStatus, 1);
        SetDeviceStatus(1);
    }
    *ActualBytes = COMMAND_SHORT_BYTES;
    UCHAR answer = 0;
    if (InterlockedCompareExchange(&Context->DspReady, 0, 0) != 0) {
        const BOOLEAN pressed = ReadStillButton(Context);
        if (InterlockedCompareExchange(&Context->DeviceGone, 0, 0) == 0) {
            ClearSnapshotLatch(Context);
        }
        if (pressed) answer = open ? BUTTON_PRESSED_WHILE_OPEN : BUTTON_PRESSED_WHILE_CLOSED;
    }
    Value[COMMAND_VALUE_OFFSET] = answer;
}

// Item 60: the identity the bring-up read from the EEPROM.
VOID GetIdentity(MinidriverContext* Context, PUCHAR Value, PULONG ActualBytes)
{
    const EepromInfo& info = Context->Eeprom;
    WriteUshort(Value, 24, info.IdVendor);
    WriteUshort(Value, 26, info.IdProduct);
    static_assert(sizeof(info.Name) == IDENTITY_NAME_BYTES);
    static_assert(IDENTITY_BLOCK_OFFSET + sizeof(info.Block) <= IDENTITY_BYTES);
    RtlCopyMemory(Value + IDENTITY_NAME_OFFSET, info.Name, IDENTITY_NAME_BYTES);
    RtlCopyMemory(Value + IDENTITY_BLOCK_OFFSET, info.Block, sizeof(info.Block));
    *ActualBytes = IDENTITY_BYTES;
}

}  // namespace

// ---------------------------------------------------------------------------
// Still button
// ---------------------------------------------------------------------------

// PASSIVE_LEVEL.
BOOLEAN ReadStillButton(MinidriverContext* Context)
{
    PAGED_CODE();

    if (Context->DevicePowerState == PowerDeviceD3) return FALSE;

    UCHAR value = 0;
    switch (CameraDeviceType.SnapshotPos) {
        case SnapshotLevelLowWhenPressed:
        case SnapshotLevelHighWhenPressed: {
            if (!NT_SUCCESS(ReadAsicRegister(Context, ASIC_REGISTER_BUTTON_LEVEL, &value))) {
                return FALSE;
            }
            const BOOLEAN bitSet = (value & BUTTON_LEVEL_BIT) != 0;
            const LONG down =
                CameraDeviceType.SnapshotPos == SnapshotLevelHighWhenPressed ? bitSet : !bitSet;
            const LONG wasDown = InterlockedExchange(&Context->StillButtonState, down);
            return down && !wasDown;
        }
        case SnapshotLatchOnly:
            if (!NT_SUCCESS(ReadAsicRegister(Context, ASIC_REGISTER_BUTTON_LATCH, &value))) {
                return FALSE;
            }
            return value != 0;
        default:
            return FALSE;
    }
}

// PASSIVE_LEVEL.
VOID ClearSnapshotLatch(MinidriverContext* Context)
{
    PAGED_CODE();

    if (CameraDeviceType.SnapshotPos != SnapshotLatchOnly) return;
    WriteAsicRegister(Context, ASIC_REGISTER_BUTTON_LATCH, 0);
    LARGE_INTEGER delay;
    delay.QuadPart = kLatchClearDelay;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// ---------------------------------------------------------------------------
// Get and set
// ---------------------------------------------------------------------------

// PASSIVE_LEVEL, SRB_GET_DEVICE_PROPERTY of the custom command set.
NTSTATUS GetCustomCommand(MinidriverContext* Context, ULONG Id, PUCHAR Value, ULONG ValueLength,
                          PULONG ActualBytes)
{
    PAGED_CODE();

    ULONG needed = 0;
    *ActualBytes = 0;
    if (!CommandSize(Context, Id, &needed) || Id == 35 || Id == 51 || Id == 53) {
        return STATUS_NOT_SUPPORTED;  // unknown, or set-only
    }
    if (Value == nullptr || ValueLength < needed) return STATUS_BUFFER_TOO_SMALL;

    switch (Id) {
        case 32:
            GetButtonState(Context, Value, ActualBytes);
            return STATUS_SUCCESS;
        case 33:
            *ActualBytes = COMMAND_33_BYTES;
            return STATUS_SUCCESS;
        case 34:
            return GetStillPicture(Context, Value, ValueLength, ActualBytes);
        case 52:
            Value[COMMAND_VALUE_OFFSET] = COMMAND_SET_VERSION;
            *ActualBytes = COMMAND_SHORT_BYTES;
            return STATUS_SUCCESS;
        case 56:
            Value[COMMAND_VALUE_OFFSET] = Context->CaptureRunning;
            WriteUshort(Value, 26, static_cast<USHORT>(Context->FrameWidth));
            WriteUshort(Value, 28, static_cast<USHORT>(Context->FrameHeight));
            *ActualBytes = COMMAND_SHORT_BYTES;
            return STATUS_SUCCESS;
        case 60:
            GetIdentity(Context, Value, ActualBytes);
            return STATUS_SUCCESS;
        case 61: {
            const ULONG size = Context->Library.ImageBufferSize;
            RtlCopyMemory(Value + COMMAND_VALUE_OFFSET, &size, sizeof(size));
            *ActualBytes = COMMAND_SHORT_BYTES;
            return STATUS_SUCCESS;
        }
        default:  // 50, 54, 55
            return GetDebugCommand(Context, Id, Value, ValueLength, ActualBytes);
    }
}

// PASSIVE_LEVEL, SRB_SET_DEVICE_PROPERTY of the custom command set.
NTSTATUS SetCustomCommand(MinidriverContext* Context, ULONG Id, PUCHAR Value, ULONG ValueLength,
                          PULONG ActualBytes)
{
    PAGED_CODE();

    ULONG needed = 0;
    *ActualBytes = 0;
    if (Id != 35 && Id != 51 && Id != 53 && Id != 54 && Id != 55) return STATUS_NOT_SUPPORTED;
    CommandSize(Context, Id, &needed);
    if (Value == nullptr || ValueLength < needed) return STATUS_BUFFER_TOO_SMALL;

    if (Id == 35) {
        *ActualBytes = COMMAND_SHORT_BYTES;  // accepted; changes nothing
        return STATUS_SUCCESS;
    }
    return SetDebugCommand(Context, Id, Value, ValueLength, ActualBytes);
}

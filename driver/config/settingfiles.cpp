// The sensor setting files: their names from the device type digits, loading
// the code image and the setting text from the system folders, the section
// index, and running a named section.
//
// CameraSettingFiles is shared by all devices and written only during a
// device bring-up (and freed at Uninitialize); ApplySection reads the index
// and runs a private copy of the body, so sections may run for two devices
// at once and the loaded text is never modified. PASSIVE_LEVEL throughout.
//
// The code image runs on the device unchecked, so it is read only from the
// system folder its path names (a path below \SystemRoot\ without "." or ".."
// components or other redirection), only from a regular file, and only when
// it is no larger than the 16-bit chunk offset can address
// (CODE_IMAGE_MAX_BYTES); anything else is refused before a byte is sent.
#include "driver/config/registry.h"
#include "platform/files/files.h"

SettingFiles CameraSettingFiles;

namespace {

const WCHAR kCodeFolder[] = u"\\SystemRoot\\system32\\drivers\\";
const WCHAR kTextFolder[] = u"\\SystemRoot\\System\\";
const WCHAR kSystemRoot[] = u"\\SystemRoot\\";
constexpr WCHAR kHexDigits[] = u"0123456789ABCDEF";

// One device type value as a digit; a value above 15 gives "0".
constexpr WCHAR TypeDigit(ULONG value)
{
    return value > 15 ? u'0' : kHexDigits[value];
}

// Appends Source to the zero-terminated Path of Capacity units; cuts at the
// slot (the composed names are far shorter).
VOID AppendPath(PWCH path, ULONG capacity, PCWSTR source)
{
    PAGED_CODE();

    ULONG length = 0;
    while (length < capacity && path[length] != u'\0') ++length;
    while (*source != u'\0' && length + 1 < capacity) path[length++] = *source++;
    if (length < capacity) path[length] = u'\0';
}

VOID ComposePath(PWCH path, PCWSTR folder, PCWSTR prefix, const DeviceTypeInfo* info,
                 PCWSTR extension)
{
    PAGED_CODE();

    const WCHAR digits[5] = {TypeDigit(info->CamSensorVendor), TypeDigit(info->CamMajorType),
                             TypeDigit(info->CamSubType), TypeDigit(info->CamAudioSupport), u'\0'};
    RtlZeroMemory(path, SETTING_PATH_BYTES);
    AppendPath(path, SETTING_PATH_UNITS, folder);
    AppendPath(path, SETTING_PATH_UNITS, prefix);
    AppendPath(path, SETTING_PATH_UNITS, digits);
    AppendPath(path, SETTING_PATH_UNITS, extension);
}

constexpr WCHAR FoldCase(WCHAR c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

// A code image path: below \SystemRoot\, no empty, "." or ".." component,
// no other separator or device syntax, zero-terminated within its field.
bool IsSystemFolderPath(PCWSTR path)
{
    PAGED_CODE();

    ULONG i = 0;
    for (; kSystemRoot[i] != u'\0'; ++i) {
        if (FoldCase(path[i]) != FoldCase(kSystemRoot[i])) return false;
    }
    ULONG componentStart = i;
    for (;; ++i) {
        if (i >= SETTING_PATH_UNITS) return false;
        const WCHAR c = path[i];
        if (c == u'/' || c == u':') return false;
        if (c != u'\\' && c != u'\0') continue;
        const ULONG length = i - componentStart;
        if (length == 0) return false;
        if (path[componentStart] == u'.' &&
            (length == 1 || (length == 2 && path[componentStart + 1] == u'.')))
            return false;
        if (c == u'\0') return true;
        componentStart = i + 1;
    }
}

// Reads the whole file at Path into a new zeroed non-paged buffer of size + 1
// bytes. MaxBytes bounds the file (0: no bound beyond 32 bits).
NTSTATUS LoadFile(PCWSTR path, ULONG maxBytes, PUCHAR* image, ULONG* size)
{
    PAGED_CODE();

    HANDLE file = nullptr;
    PUCHAR buffer = nullptr;
    IO_STATUS_BLOCK io = {};
    FILE_STANDARD_INFORMATION standard = {};
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    ULONG length = 0;
    ULONG done = 0;
    NTSTATUS status;

    RtlInitUnicodeString(&name, path);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    status = ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;

    status =
        ZwQueryInformationFile(file, &io, &standard, sizeof(standard), FileStandardInformation);
    if (!NT_SUCCESS(status)) goto Exit;
    if (standard.Directory) {
        status = STATUS_FILE_IS_A_DIRECTORY;
        goto Exit;
    }
    // The whole file or nothing: a size that does not fit 32 bits (less the
    // added zero byte) would be read only in part.
    if (standard.EndOfFile.QuadPart < 0 || standard.EndOfFile.QuadPart >= 0xFFFFFFFFll ||
        (maxBytes != 0 && standard.EndOfFile.QuadPart > maxBytes)) {
        status = STATUS_FILE_TOO_LARGE;
        goto Exit;
    }
    length = static_cast<ULONG>(standard.EndOfFile.QuadPart);

    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length + 1, LUMACAP_POOL_TAG));
    if (buffer == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(buffer, length + 1);

    while (done < length) {
        LARGE_INTEGER offset;
        offset.QuadPart = done;
        status = ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer + done, length - done,
                            &offset, nullptr);
        if (NT_SUCCESS(status) && io.Information == 0) status = STATUS_END_OF_FILE;
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(buffer, LUMACAP_POOL_TAG);
            buffer = nullptr;
            goto Exit;
        }
        done += static_cast<ULONG>(io.Information);
    }
    *image = buffer;
    *size = length;
    status = STATUS_SUCCESS;

Exit:
    ZwClose(file);
    return status;
}

NTSTATUS BuildSectionIndex(SettingFiles* files)
{
    PAGED_CODE();

    const LONG count = IndexSettingSections(files->Text, files->TextSize, nullptr, 0);
    files->SectionCount = 0;
    if (count == 0) return STATUS_SUCCESS;  // no section: every ApplySection does nothing

    auto* sections = static_cast<SectionEntry*>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(SectionEntry) * static_cast<SIZE_T>(count), LUMACAP_POOL_TAG));
    if (sections == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(sections, sizeof(SectionEntry) * static_cast<SIZE_T>(count));
    IndexSettingSections(files->Text, files->TextSize, sections, count);
    files->Sections = sections;
    files->SectionCount = count;
    return STATUS_SUCCESS;
}

// The first section whose name equals Name byte for byte, or null.
const SectionEntry* FindSection(const SettingFiles* files, PCSTR name)
{
    PAGED_CODE();

    if (files->Sections == nullptr) return nullptr;
    ULONG length = 0;
    while (name[length] != '\0') {
        if (++length >= SETTING_SLOT_BYTES) return nullptr;  // no slot holds it
    }
    for (LONG i = 0; i < files->SectionCount; ++i) {
        const SectionEntry* entry = &files->Sections[i];
        ULONG same = 0;
        while (same <= length && entry->Name[same] == name[same]) ++same;
        if (same > length) return entry;  // the names and their ends agree
    }
    return nullptr;
}

constexpr bool IsVanished(NTSTATUS status)
{
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DEVICE_REMOVED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and loading
// ---------------------------------------------------------------------------

VOID BuildSettingPaths(const DeviceTypeInfo* TypeInfo)
{
    PAGED_CODE();

    const bool high = TypeInfo->BusSpeed == BUS_SPEED_HIGH;
    ComposePath(CameraSettingFiles.CodePath, kCodeFolder, high ? u"C10H" : u"C10F", TypeInfo,
                u".bin");
    ComposePath(CameraSettingFiles.TextPath, kTextFolder, high ? u"S10H" : u"S10F", TypeInfo,
                u".csr");
}

NTSTATUS LoadSettingFiles()
{
    PAGED_CODE();

    SettingFiles* files = &CameraSettingFiles;
    NTSTATUS status;

    if (files->CodeImage == nullptr) {
        if (!IsSystemFolderPath(files->CodePath)) return STATUS_OBJECT_NAME_INVALID;
        PUCHAR image = nullptr;
        ULONG size = 0;
        status = LoadFile(files->CodePath, CODE_IMAGE_MAX_BYTES, &image, &size);
        if (!NT_SUCCESS(status)) return status;
        files->CodeImage = image;
        files->CodeSize = size;
    }
    if (files->Text == nullptr) {
        PUCHAR text = nullptr;
        ULONG size = 0;
        status = LoadFile(files->TextPath, 0, &text, &size);
        if (!NT_SUCCESS(status)) return status;
        files->Text = reinterpret_cast<PCHAR>(text);
        files->TextSize = size;
    }
    if (files->Sections == nullptr) return BuildSectionIndex(files);
    return STATUS_SUCCESS;
}

VOID FreeSettingFiles()
{
    PAGED_CODE();

    SettingFiles* files = &CameraSettingFiles;
    if (files->Sections != nullptr) ExFreePoolWithTag(files->Sections, LUMACAP_POOL_TAG);
    if (files->Text != nullptr) ExFreePoolWithTag(files->Text, LUMACAP_POOL_TAG);
    if (files->CodeImage != nullptr) ExFreePoolWithTag(files->CodeImage, LUMACAP_POOL_TAG);
    files->Sections = nullptr;
    files->Text = nullptr;
    files->CodeImage = nullptr;
    files->SectionCount = 0;
    files->TextSize = 0;
    files->CodeSize = 0;
}

VOID ClearSettingFiles()
{
    PAGED_CODE();

    FreeSettingFiles();
    RtlZeroMemory(&CameraSettingFiles, sizeof(CameraSettingFiles));
}

// ---------------------------------------------------------------------------
// Running a section
// ---------------------------------------------------------------------------

NTSTATUS ApplySection(MinidriverContext* Context, PCSTR Name)
{
    PAGED_CODE();

    const SectionEntry* entry = FindSection(&CameraSettingFiles, Name);
    if (entry == nullptr) return STATUS_SUCCESS;

    NTSTATUS status = STATUS_SUCCESS;
    auto* copy = static_cast<PCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, entry->Length + 1, LUMACAP_POOL_TAG));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, entry->Body, entry->Length);
    copy[entry->Length] = '\0';

    SettingCursor cursor = {.Next = copy, .End = copy + entry->Length};
    SettingLine line;
    while (ReadSettingLine(&cursor, &line)) {
        const NTSTATUS result = ExecuteSettingLine(Context, &line);
        if (IsVanished(result)) {
            status = result;
            break;
        }
        // Every other failure (bad line, failed register operation, a poll
        // that never matched) is skipped: the next line runs.
    }

    ExFreePoolWithTag(copy, LUMACAP_POOL_TAG);
    return status;
}

// The registry stand-in: one process-wide hierarchical store of keys and typed
// values behind the kernel's Zw registry calls, plus the host's side of it
// (loading and saving `.reg` text, the device-to-driver-key table).
//
// Keys are addressed by full kernel paths, \REGISTRY\MACHINE\SYSTEM\... and
// \REGISTRY\MACHINE\SOFTWARE\..., or relative to an open key handle. Names of
// keys and values compare case-insensitively and keep the spelling they were
// created with. Volatile keys live only in memory: a save leaves them out.
//
// Every Zw entry point must be called at PASSIVE_LEVEL; the verifier fails the
// call otherwise. Handles come from the kernel handle table and are closed
// with ZwClose (platform/kernel/handles.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/ntbase.h"

// ---------------------------------------------------------------------------
// Access rights
// ---------------------------------------------------------------------------

#define KEY_QUERY_VALUE 0x0001UL
#define KEY_SET_VALUE 0x0002UL
#define KEY_CREATE_SUB_KEY 0x0004UL
#define KEY_ENUMERATE_SUB_KEYS 0x0008UL
#define KEY_NOTIFY 0x0010UL
#define KEY_CREATE_LINK 0x0020UL
#define KEY_READ \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                             \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | \
      KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                     \
     ~SYNCHRONIZE)

// ---------------------------------------------------------------------------
// Value types
// ---------------------------------------------------------------------------

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// ZwCreateKey options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x00000000UL
#define REG_OPTION_VOLATILE 0x00000001UL
#define REG_CREATED_NEW_KEY 0x00000001UL
#define REG_OPENED_EXISTING_KEY 0x00000002UL

// ---------------------------------------------------------------------------
// Query and enumeration records
// ---------------------------------------------------------------------------

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // NameLength bytes, not terminated
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the record; 4-byte aligned
    ULONG DataLength;
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // NameLength bytes, not terminated; the data follows
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];  // DataLength bytes
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12 &&
              sizeof(KEY_VALUE_BASIC_INFORMATION) == 16);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20 &&
              sizeof(KEY_VALUE_FULL_INFORMATION) == 24);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 &&
              sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // NameLength bytes, not terminated
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16 && sizeof(KEY_BASIC_INFORMATION) == 24);

// ---------------------------------------------------------------------------
// Kernel entry points. PASSIVE_LEVEL only.
//
// The query and enumeration calls size their result the kernel's way: a
// buffer smaller than the record's fixed part gives STATUS_BUFFER_TOO_SMALL
// and nothing written; a buffer that holds the fixed part but not the whole
// record gives STATUS_BUFFER_OVERFLOW with the fixed part filled (and as much
// of the name as fits) but no data; *ResultLength is the full size in both
// cases and on success.
// ---------------------------------------------------------------------------

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                     ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Deletes a key without subkeys. The handle stays open (close it); every
// further call through any handle of the key gives STATUS_KEY_DELETED.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
// Subkeys enumerate in case-blind name order, values in creation order.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);

// The device's registry keys (DEVICE_OBJECT comes from the kernel header).
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// Opens the software (driver) key recorded for the device by
// platform::registry::SetDeviceKey, creating it if the store lacks it.
// Only PLUGPLAY_REGKEY_DRIVER is supported; STATUS_INVALID_DEVICE_REQUEST for
// a device without a recorded key.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

// ---------------------------------------------------------------------------
// Host API
// ---------------------------------------------------------------------------

namespace platform::registry {

// Outcome of a load or save; `message` says what went wrong and `line` where
// (1-based, 0 when not tied to a line).
struct Result {
    bool ok = true;
    std::string message;
    size_t line = 0;
    explicit operator bool() const { return ok; }
};

// Empties the store: only \REGISTRY, \REGISTRY\MACHINE and \REGISTRY\USER
// remain. Handles still open refer to deleted keys afterwards.
void Clear();

// Merges a `.reg` file into the store (HKEY_LOCAL_MACHINE is
// \REGISTRY\MACHINE, HKEY_USERS is \REGISTRY\USER). UTF-8 with or without a
// byte-order mark, or UTF-16LE with one. All or nothing: a file that does not
// parse changes nothing.
Result LoadRegFile(const std::string& path);
Result LoadRegText(std::string_view bytes);

// Writes every non-volatile key and its values as `.reg` text (UTF-8, no
// byte-order mark). The file is replaced atomically: a temporary file in the
// same folder is written, flushed to disk and renamed over `path`.
Result SaveRegFile(const std::string& path);
// The text SaveRegFile would write; fails for a name `.reg` cannot carry.
Result SaveRegText(std::string& text);

// Records the software key of a device (a full kernel path such as
// \REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Control\Class\{...}\0000) for
// IoOpenDeviceRegistryKey. The host calls it when it creates the device; an
// empty path forgets the device.
void SetDeviceKey(PDEVICE_OBJECT device, const std::u16string& keyPath);

// Direct access for the host and tests, by full kernel path.
struct Value {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};
std::optional<Value> QueryValue(std::u16string_view keyPath, std::u16string_view valueName);
bool KeyExists(std::u16string_view keyPath);

}  // namespace platform::registry

// Fault injection for the save path, so tests can show that an interrupted
// save leaves either the old file or the new one.
namespace platform::registry::testing {

enum class SaveFaultPoint {
    None,
    Write,         // the data write stops after `afterBytes` bytes
    BeforeSync,    // all data written, not yet flushed
    BeforeRename,  // flushed, not yet renamed
    AfterRename,   // renamed, folder not yet flushed
};

enum class SaveFaultMode {
    Fail,   // the step fails: the save cleans up and reports the error
    Crash,  // the process "dies": the save stops on the spot, leaving what a crash would
};

struct SaveFault {
    SaveFaultPoint point = SaveFaultPoint::None;
    SaveFaultMode mode = SaveFaultMode::Fail;
    size_t afterBytes = 0;
};

// Arms `fault` for every following save until reset with SaveFault{}.
void SetSaveFault(const SaveFault& fault);

}  // namespace platform::registry::testing

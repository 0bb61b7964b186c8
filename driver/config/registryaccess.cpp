// The eight registry operations every part of the configuration store and the
// minidriver use. Each call opens and closes its own keys (no handle is held
// between calls) and uses its own buffers, so calls for different devices or
// threads may overlap; the registry serialises access to a value.
//
// All functions run at PASSIVE_LEVEL. Nothing is reported to the caller: a
// read that fails gives its default (or leaves the destination as it was), a
// write that fails is dropped.
#include "driver/config/registry.h"
#include "platform/registry/registry.h"

namespace {

// Integer reads query into 20 bytes: the 12-byte header of the partial
// record and 8 data bytes. A longer value overflows and reads as the default.
constexpr ULONG kIntegerQueryBytes = 20;
// Binary reads query into the caller's size plus this much.
constexpr ULONG kBinaryQuerySlack = 16;
// Room for a register name of 63 characters and its terminating zero.
constexpr ULONG kRegisterNameUnits = 64;

// Sum of data byte i shifted left by 8 * (i mod 4), 32-bit wrap-around.
constexpr ULONG FoldIntegerBytes(const UCHAR* data, ULONG length)
{
    ULONG value = 0;
    for (ULONG i = 0; i < length; ++i) value += static_cast<ULONG>(data[i]) << (8 * (i % 4));
    return value;
}

// Opens the device's driver key, then Subkey relative to it (the driver key
// itself for an empty subkey). The caller closes *Key.
NTSTATUS OpenDeviceSubkey(MinidriverContext* ctx, PCWSTR subkey, ACCESS_MASK access, PHANDLE key)
{
    PAGED_CODE();

    HANDLE driverKey = nullptr;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(ctx->LowerDevice, PLUGPLAY_REGKEY_DRIVER, access, &driverKey);
    if (!NT_SUCCESS(status)) return status;

    if (subkey == nullptr || subkey[0] == u'\0') {
        *key = driverKey;
        return STATUS_SUCCESS;
    }

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, subkey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, driverKey, nullptr);
    status = ZwOpenKey(key, access, &attributes);
    ZwClose(driverKey);
    return status;
}

NTSTATUS OpenAbsoluteKey(PCWSTR keyPath, ACCESS_MASK access, PHANDLE key)
{
    PAGED_CODE();

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, keyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

// The integer read of valueName from an open key.
LONG ReadIntegerValue(HANDLE key, PCWSTR valueName, LONG defaultValue)
{
    PAGED_CODE();

    LONG result = defaultValue;
    ULONG resultLength = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);

    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, kIntegerQueryBytes, LUMACAP_POOL_TAG));
    if (info == nullptr) return defaultValue;

    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info,
                                      kIntegerQueryBytes, &resultLength);
    if (NT_SUCCESS(status))
        result = static_cast<LONG>(FoldIntegerBytes(info->Data, info->DataLength));

    ExFreePoolWithTag(info, LUMACAP_POOL_TAG);
    return result;
}

// Queries valueName into a partial record of `bytes` bytes (non-paged).
// Returns the record (the caller frees it) or null.
PKEY_VALUE_PARTIAL_INFORMATION QueryPartial(HANDLE key, PUNICODE_STRING name, ULONG bytes,
                                            NTSTATUS* status, PULONG resultLength)
{
    PAGED_CODE();

    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, bytes, LUMACAP_POOL_TAG));
    if (info == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    *status = ZwQueryValueKey(key, name, KeyValuePartialInformation, info, bytes, resultLength);
    return info;
}

VOID SetValue(HANDLE key, PCWSTR valueName, ULONG type, const VOID* bytes, ULONG length)
{
    PAGED_CODE();

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ZwSetValueKey(key, &name, 0, type, const_cast<PVOID>(bytes), length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver key
// ---------------------------------------------------------------------------

LONG ReadDeviceDword(MinidriverContext* Context, PCWSTR Subkey, PCWSTR ValueName, LONG Default)
{
    PAGED_CODE();

    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenDeviceSubkey(Context, Subkey, KEY_READ, &key))) return Default;
    const LONG value = ReadIntegerValue(key, ValueName, Default);
    ZwClose(key);
    return value;
}

VOID ReadDeviceBinary(MinidriverContext* Context, PCWSTR Subkey, PCWSTR ValueName, PVOID Buffer,
                      ULONG Size)
{
    PAGED_CODE();

    HANDLE key = nullptr;
    PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
    NTSTATUS status;
    ULONG resultLength = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);

    const ULONGLONG firstBytes =
        ULONGLONG{Size} + kBinaryQuerySlack;  // the header plus Size + 4 data bytes
    if (firstBytes > 0xFFFFFFFFull) return;

    status = OpenDeviceSubkey(Context, Subkey, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return;

    info = QueryPartial(key, &name, static_cast<ULONG>(firstBytes), &status, &resultLength);
    if (status == STATUS_BUFFER_OVERFLOW && info != nullptr && resultLength > firstBytes) {
        // A stored value longer than the caller's buffer is truncated to its
        // first Size bytes: ask again with room for all of it.
        ExFreePoolWithTag(info, LUMACAP_POOL_TAG);
        info = QueryPartial(key, &name, resultLength, &status, &resultLength);
    }
    if (NT_SUCCESS(status) && info != nullptr) {
        const ULONG copied = info->DataLength < Size ? info->DataLength : Size;
        RtlCopyMemory(Buffer, info->Data, copied);
    }

    if (info != nullptr) ExFreePoolWithTag(info, LUMACAP_POOL_TAG);
    ZwClose(key);
}

VOID WriteDeviceDword(MinidriverContext* Context, PCWSTR Subkey, PCWSTR ValueName, ULONG Value)
{
    PAGED_CODE();

    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenDeviceSubkey(Context, Subkey, KEY_WRITE, &key))) return;
    SetValue(key, ValueName, REG_DWORD, &Value, sizeof(Value));
    ZwClose(key);
}

VOID WriteDeviceBinary(MinidriverContext* Context, PCWSTR Subkey, PCWSTR ValueName,
                       const VOID* Bytes, ULONG Length)
{
    PAGED_CODE();

    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenDeviceSubkey(Context, Subkey, KEY_WRITE, &key))) return;
    SetValue(key, ValueName, REG_BINARY, Bytes, Length);
    ZwClose(key);
}

// ---------------------------------------------------------------------------
// Product key
// ---------------------------------------------------------------------------

LONG ReadProductDword(PCWSTR KeyPath, PCWSTR ValueName, LONG Default)
{
    PAGED_CODE();

    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenAbsoluteKey(KeyPath, KEY_READ, &key))) return Default;
    const LONG value = ReadIntegerValue(key, ValueName, Default);
    ZwClose(key);
    return value;
}

VOID WriteProductDword(PCWSTR KeyPath, PCWSTR ValueName, ULONG Value)
{
    PAGED_CODE();

    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenAbsoluteKey(KeyPath, KEY_SET_VALUE, &key))) return;
    SetValue(key, ValueName, REG_DWORD, &Value, sizeof(Value));
    ZwClose(key);
}

VOID WriteProductBinary(PCWSTR KeyPath, PCWSTR ValueName, const VOID* Bytes, ULONG Length)
{
    PAGED_CODE();

    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenAbsoluteKey(KeyPath, KEY_SET_VALUE, &key))) return;
    SetValue(key, ValueName, REG_BINARY, Bytes, Length);
    ZwClose(key);
}

// ---------------------------------------------------------------------------
// Register names
// ---------------------------------------------------------------------------

LONG LookupRegisterAddress(MinidriverContext* Context, PCSTR Name)
{
    PAGED_CODE();

    WCHAR wideName[kRegisterNameUnits];
    ULONG length = 0;
    HANDLE driverKey = nullptr;
    HANDLE settingKey = nullptr;
    UCHAR address[4] = {};
    UNICODE_STRING subkeyName;
    OBJECT_ATTRIBUTES attributes;
    ULONG disposition = 0;
    NTSTATUS status;

    // Each 8-bit character widens to one code unit; a name that does not fit
    // its 64-unit slot names no register.
    while (Name[length] != '\0') {
        if (length == kRegisterNameUnits - 1) return -1;
        wideName[length] = static_cast<WCHAR>(static_cast<UCHAR>(Name[length]));
        ++length;
    }
    wideName[length] = u'\0';

    status = IoOpenDeviceRegistryKey(Context->LowerDevice, PLUGPLAY_REGKEY_DRIVER, KEY_WRITE,
                                     &driverKey);
    if (!NT_SUCCESS(status)) return -1;

    RtlInitUnicodeString(&subkeyName, SENSOR_SETTING_SUBKEY);
    InitializeObjectAttributes(&attributes, &subkeyName, OBJ_CASE_INSENSITIVE, driverKey, nullptr);
    status = ZwCreateKey(&settingKey, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE,
                         &disposition);
    ZwClose(driverKey);
    if (!NT_SUCCESS(status)) return -1;

    status = ReadRegistryValue(settingKey, wideName, kRegisterNameUnits * sizeof(WCHAR), address,
                               sizeof(address));
    ZwClose(settingKey);
    if (!NT_SUCCESS(status)) return -1;

    return static_cast<LONG>(FoldIntegerBytes(address, sizeof(address)));
}

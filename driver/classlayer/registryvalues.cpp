// The registry read service the configuration store uses for values whose
// name it sizes itself.
#include "driver/classlayer/classcontext.h"
#include "platform/registry/registry.h"

// PASSIVE_LEVEL.
NTSTATUS ReadRegistryValue(HANDLE Key, PCWSTR ValueName, ULONG NameBytes, PVOID Buffer,
                           ULONG DataBytes)
{
    PAGED_CODE();

    const ULONGLONG wanted = ULONGLONG{NameBytes} + DataBytes + 24;
    if (wanted > 0xFFFFFFFFull) return STATUS_NO_MEMORY;
    const ULONG size = static_cast<ULONG>(wanted);

    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, size, LUMACAP_POOL_TAG));
    if (info == nullptr) return STATUS_NO_MEMORY;
    // Zeroed first: DataBytes bytes are copied whatever the stored length, and
    // the bytes past a shorter value must not be whatever the pool held.
    RtlZeroMemory(info, size);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    ULONG resultLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(Key, &name, KeyValueFullInformation, info, size, &resultLength);
    if (NT_SUCCESS(status)) {
        // A name longer than NameBytes moves the data further out; never read
        // past the query buffer (what lies beyond it reads as zero).
        auto* out = static_cast<PUCHAR>(Buffer);
        const ULONG offset = info->DataOffset;
        const ULONG available = offset < size ? size - offset : 0;
        const ULONG copied = available < DataBytes ? available : DataBytes;
        RtlCopyMemory(out, reinterpret_cast<PUCHAR>(info) + offset, copied);
        RtlZeroMemory(out + copied, DataBytes - copied);
    }

    ExFreePoolWithTag(info, LUMACAP_POOL_TAG);
    return status;
}

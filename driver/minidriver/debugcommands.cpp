// Debug commands of the custom command set, for a diagnostic tool: one ASIC
// register at an address named in the registry (50, 51), the whole EEPROM
// image (53), a batch of register accesses (54) and an EEPROM range (55).
// EEPROM outcomes are also recorded as "Result" under the product key's
// Debug\EEPROM\ subkey (0 success, 1 failure).
//
// Offsets are within the property value buffer, whose size the caller checked
// against the item's minimum. Everything here runs at PASSIVE_LEVEL on the
// property request path and waits (register access, 5 ms EEPROM pauses).
#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"

namespace {

// Value layouts.
#define DEBUG_VALUE_BYTES 32
#define DEBUG_REGISTER_VALUE 24

#define EEPROM_OPERATION 24
#define EEPROM_DATA 25
#define EEPROM_DATA_MAX 4096
#define IMAGE_LENGTH 4124
#define IMAGE_VALUE_BYTES 4128
#define RANGE_ADDRESS 4124
#define RANGE_LENGTH 4128
#define RANGE_VALUE_BYTES 4136

#define BATCH_STORE 24
#define BATCH_WRITE 25
#define BATCH_COMMAND 26
#define BATCH_COUNT 27
#define BATCH_WIDTH 28
#define BATCH_ADDRESSES 30
#define BATCH_VALUES 94
#define BATCH_VALUE_BYTES 160
#define BATCH_MAX_ENTRIES 32
#define BATCH_MAX_VALUE_BYTES 66  // what the value holds from offset 94

#define EEPROM_OPERATION_WRITE 1
#define EEPROM_OPERATION_VERIFY 2

// EEPROM requests move at most 8 bytes and are paced 5 ms apart.
#define EEPROM_CHUNK 8
constexpr LONGLONG kEepromPause = -50000;  // relative 5 ms in 100 ns units

// The image operation's work buffer.
#define EEPROM_WORK_BYTES 8192

// Addresses from here on lie past the EEPROM's last chunk; nothing is sent.
#define EEPROM_ADDRESS_LIMIT 4105

#define RESULT_SUCCESS 0
#define RESULT_FAILURE 1

// Reported for a range read without a pending request.
#define STATUS_E_FAIL static_cast<NTSTATUS>(0x80004005L)

static_assert(sizeof(MinidriverContext::DebugBatch.Addresses) / sizeof(USHORT) ==
              BATCH_MAX_ENTRIES);
static_assert(sizeof(MinidriverContext::DebugBatch.Values) >= BATCH_MAX_VALUE_BYTES);
static_assert(BATCH_VALUES + BATCH_MAX_VALUE_BYTES == BATCH_VALUE_BYTES);
static_assert(EEPROM_DATA + EEPROM_DATA_MAX <= IMAGE_LENGTH);

LONG ReadLong(const UCHAR* Value, ULONG Offset)
{
    LONG v;
    RtlCopyMemory(&v, Value + Offset, sizeof(v));
    return v;
}

VOID RecordResult(ULONG Result)
{
    PAGED_CODE();
    WriteProductDword(PRODUCT_DEBUG_EEPROM_KEY_PATH, u"Result", Result);
}

VOID EepromPause()
{
    PAGED_CODE();
    LARGE_INTEGER delay;
    delay.QuadPart = kEepromPause;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Moves Length bytes between Data and the EEPROM at Address: a first request
// up to the next multiple of 8 (none when Address is one), then requests of
// 8 bytes (the last one shorter), each followed by the pause. Stops at the
// first failing request and returns its status; else the last one's.
NTSTATUS TransferEepromRange(MinidriverContext* Context, BOOLEAN Write, ULONG Address, ULONG Length,
                             PUCHAR Data)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG done = 0;
    while (done < Length) {
        const ULONG at = Address + done;
        ULONG chunk = EEPROM_CHUNK - at % EEPROM_CHUNK;
        if (chunk > Length - done) chunk = Length - done;
        status = RegisterAccess(Context, Write,
                                Write ? CameraCommandWriteEeprom : CameraCommandReadEeprom, chunk,
                                static_cast<USHORT>(at), Data + done);
        EepromPause();
        if (!NT_SUCCESS(status)) return status;
        done += chunk;
    }
    return status;
}

// Item 53: the EEPROM image from address 0, written or verified.
NTSTATUS EepromImage(MinidriverContext* Context, PUCHAR Value, PULONG ActualBytes)
{
    PAGED_CODE();
    const UCHAR operation = Value[EEPROM_OPERATION];
    const ULONG length = static_cast<ULONG>(ReadLong(Value, IMAGE_LENGTH));
    PUCHAR work = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG result = RESULT_FAILURE;

    *ActualBytes = IMAGE_VALUE_BYTES;
    // The data area holds 4,096 bytes: a longer length (or a negative one) is
    // refused before anything is read past it or sent.
    if (length > EEPROM_DATA_MAX) {
        RecordResult(RESULT_FAILURE);
        return STATUS_INVALID_PARAMETER;
    }

    work = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, EEPROM_WORK_BYTES, LUMACAP_POOL_TAG));
    if (work == nullptr) goto Exit;  // "Result" 1, the request succeeds
    RtlZeroMemory(work, EEPROM_WORK_BYTES);

    if (operation == EEPROM_OPERATION_WRITE) {
        RtlCopyMemory(work, Value + EEPROM_DATA, length);
        status = TransferEepromRange(Context, TRUE, 0, length, work);
        if (NT_SUCCESS(status)) result = RESULT_SUCCESS;
    } else if (operation == EEPROM_OPERATION_VERIFY) {
        status = TransferEepromRange(Context, FALSE, 0, length, work);
        if (NT_SUCCESS(status) && RtlEqualMemory(work, Value + EEPROM_DATA, length)) {
            result = RESULT_SUCCESS;
        }
    }
    // Any other operation does nothing and is recorded as a failure.

    ExFreePoolWithTag(work, LUMACAP_POOL_TAG);
Exit:
    RecordResult(result);
    return status;
}

// Item 55, set: a range write, or the request for a later range read.
NTSTATUS EepromRangeSet(MinidriverContext* Context, PUCHAR Value, PULONG ActualBytes)
{
    PAGED_CODE();
    const UCHAR operation = Value[EEPROM_OPERATION];
    const ULONG address = static_cast<ULONG>(ReadLong(Value, RANGE_ADDRESS));
    const ULONG length = static_cast<ULONG>(ReadLong(Value, RANGE_LENGTH));

    *ActualBytes = RANGE_VALUE_BYTES;
    if (length > EEPROM_DATA_MAX || address >= EEPROM_ADDRESS_LIMIT) {
        RecordResult(RESULT_FAILURE);
        return STATUS_INVALID_PARAMETER;
    }
    if (operation != EEPROM_OPERATION_WRITE) {
        Context->PendingEepromRead.Address = static_cast<LONG>(address);
        Context->PendingEepromRead.Length = static_cast<LONG>(length);
        Context->PendingEepromRead.Pending = 1;
        RecordResult(RESULT_SUCCESS);
        return STATUS_SUCCESS;
    }
    const NTSTATUS status =
        TransferEepromRange(Context, TRUE, address, length, Value + EEPROM_DATA);
    RecordResult(NT_SUCCESS(status) ? RESULT_SUCCESS : RESULT_FAILURE);
    return status;
}

// Item 55, get: the range a set asked for.
NTSTATUS EepromRangeGet(MinidriverContext* Context, PUCHAR Value, PULONG ActualBytes)
{
    PAGED_CODE();
    *ActualBytes = RANGE_VALUE_BYTES;
    if (Context->PendingEepromRead.Pending == 0) {
        RecordResult(RESULT_FAILURE);
        return STATUS_E_FAIL;
    }
    // Checked when it was asked for; the pending read lies inside the EEPROM
    // and the value's data area.
    const ULONG address = static_cast<ULONG>(Context->PendingEepromRead.Address);
    const ULONG length = static_cast<ULONG>(Context->PendingEepromRead.Length);
    const NTSTATUS status =
        TransferEepromRange(Context, FALSE, address, length, Value + EEPROM_DATA);
    if (!NT_SUCCESS(status)) {
        RecordResult(RESULT_FAILURE);
        return status;
    }
    Context->PendingEepromRead.Pending = 0;
    RecordResult(RESULT_SUCCESS);
    return status;
}

// Item 54, set with a nonzero store flag: keep the batch for later runs.
NTSTATUS StoreBatch(MinidriverContext* Context, const UCHAR* Value)
{
    const UCHAR count = Value[BATCH_COUNT];
    const UCHAR width = Value[BATCH_WIDTH];
    const ULONG bytes = static_cast<ULONG>(count) * width;
    // The record holds 32 addresses and the value 66 value bytes: a larger
    // batch is refused instead of overrunning either.
    if (count > BATCH_MAX_ENTRIES || bytes > BATCH_MAX_VALUE_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }

    auto& batch = Context->DebugBatch;
    batch.Write = Value[BATCH_WRITE];
    batch.Command = Value[BATCH_COMMAND];
    batch.Count = count;
    batch.Width = width;
    RtlCopyMemory(batch.Addresses, Value + BATCH_ADDRESSES, count * sizeof(USHORT));
    RtlCopyMemory(batch.Values, Value + BATCH_VALUES, bytes);
    if (width == 2) {
        // Two-byte values travel most significant byte first.
        for (ULONG i = 0; i < count; ++i) {
            const UCHAR low = batch.Values[2 * i];
            batch.Values[2 * i] = batch.Values[2 * i + 1];
            batch.Values[2 * i + 1] = low;
        }
    }
    return STATUS_SUCCESS;
}

// Item 54, get or set with store flag 0: run the stored batch in order and
// hand back the value area (the bytes read, for a batch of reads).
NTSTATUS RunBatch(MinidriverContext* Context, PUCHAR Value)
{
    PAGED_CODE();
    auto& batch = Context->DebugBatch;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < batch.Count; ++i) {
        status = RegisterAccess(Context, batch.Write != 0 ? TRUE : FALSE, batch.Command,
                                batch.Width, batch.Addresses[i], batch.Values + i * batch.Width);
        if (!NT_SUCCESS(status)) return status;
    }
    RtlCopyMemory(Value + BATCH_VALUES, batch.Values,
                  static_cast<ULONG>(batch.Count) * batch.Width);
    return status;
}

}  // namespace

// PASSIVE_LEVEL, custom command get of 50, 54 and 55.
NTSTATUS GetDebugCommand(MinidriverContext* Context, ULONG Id, PUCHAR Value, ULONG ValueLength,
                         PULONG ActualBytes)
{
    PAGED_CODE();

    *ActualBytes = 0;
    switch (Id) {
        case 50: {
            if (ValueLength < DEBUG_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            const LONG address =
                ReadProductDword(PRODUCT_DEBUG_REGISTER_KEY_PATH, u"GetSingleRegister", 0);
            UCHAR byte = 0;
            const NTSTATUS status = ReadAsicRegister(Context, static_cast<USHORT>(address), &byte);
            Value[DEBUG_REGISTER_VALUE] = byte;
            *ActualBytes = DEBUG_VALUE_BYTES;
            return status;
        }
        case 54:
            if (ValueLength < BATCH_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            *ActualBytes = BATCH_VALUE_BYTES;
            return RunBatch(Context, Value);
        case 55:
            if (ValueLength < RANGE_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            return EepromRangeGet(Context, Value, ActualBytes);
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

// PASSIVE_LEVEL, custom command set of 51, 53, 54 and 55.
NTSTATUS SetDebugCommand(MinidriverContext* Context, ULONG Id, PUCHAR Value, ULONG ValueLength,
                         PULONG ActualBytes)
{
    PAGED_CODE();

    *ActualBytes = 0;
    switch (Id) {
        case 51: {
            if (ValueLength < DEBUG_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            const LONG address =
                ReadProductDword(PRODUCT_DEBUG_REGISTER_KEY_PATH, u"SetSingleRegister", 0);
            *ActualBytes = DEBUG_VALUE_BYTES;
            return WriteAsicRegister(Context, static_cast<USHORT>(address),
                                     Value[DEBUG_REGISTER_VALUE]);
        }
        case 53:
            if (ValueLength < IMAGE_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            return EepromImage(Context, Value, ActualBytes);
        case 54:
            if (ValueLength < BATCH_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            *ActualBytes = BATCH_VALUE_BYTES;
            return Value[BATCH_STORE] != 0 ? StoreBatch(Context, Value) : RunBatch(Context, Value);
        case 55:
            if (ValueLength < RANGE_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            return EepromRangeSet(Context, Value, ActualBytes);
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

// Cutting the isochronous packet stream into raw frames.
//
// The camera separates frames by one or more zero-length packets; every
// non-empty packet starts with a 4-byte packet header. A stored frame is the
// whole first packet of the frame (header included) followed by the payload of
// every later packet without its header. The class layer copies the bytes;
// this file only answers, per packet, how many bytes belong to the frame, from
// which offset, and whether the packet ends the frame.
//
// Two register kicks ride on the same stream and are deferred to system work
// items, because the packet walk runs at DISPATCH_LEVEL and register access
// waits: clearing bits 5 and 6 of register 0x8000 at the first good packet of
// a run, and writing 1 to register 0xFF9 at every 52nd consecutive
// zero-length packet.
#include "driver/minidriver/minidrivercontext.h"

namespace {

// ---------------------------------------------------------------------------
// Deferred register kicks
// ---------------------------------------------------------------------------

// One queued kick. Allocated per kick on purpose (the kicks are rare: once per
// stream start and once per 52 empty packets) from non-paged pool, because it
// is allocated at DISPATCH_LEVEL; the work routine frees it.
struct FramingWorkRecord {
    MinidriverContext* Context;
    WORK_QUEUE_ITEM Item;
};
static_assert(sizeof(FramingWorkRecord) == 40, "context pointer and work queue item");

// The packet header every non-empty packet starts with; later packets of a
// frame contribute only what follows it.
constexpr ULONG kPacketHeaderBytes = 4;

VOID FinishFramingWork(FramingWorkRecord* record)
{
    MinidriverContext* ctx = record->Context;
    ExFreePoolWithTag(record, LUMACAP_POOL_TAG);
    InterlockedDecrement(&ctx->FramingWorkPending);
}

// PASSIVE_LEVEL, worker thread. Clears bits 5 and 6 of register 0x8000; only
// a successful write leaves FirstPacketSeen at 1, so that after a failure the
// next good packet tries again.
VOID ClearControlBitsWork(PVOID parameter)
{
    auto* record = static_cast<FramingWorkRecord*>(parameter);
    MinidriverContext* ctx = record->Context;

    UCHAR value = 0;
    NTSTATUS status = ReadAsicRegister(ctx, ASIC_REGISTER_CONTROL, &value);
    if (NT_SUCCESS(status)) {
        status = WriteAsicRegister(ctx, ASIC_REGISTER_CONTROL, static_cast<UCHAR>(value & 0x9F));
    }
    InterlockedExchange(&ctx->FirstPacketSeen, NT_SUCCESS(status) ? 1 : 0);

    FinishFramingWork(record);
}

// PASSIVE_LEVEL, worker thread. The write's outcome is not reported.
VOID IdleKickWork(PVOID parameter)
{
    auto* record = static_cast<FramingWorkRecord*>(parameter);
    (void)WriteAsicRegister(record->Context, ASIC_REGISTER_IDLE_KICK, 1);
    FinishFramingWork(record);
}

// Any IRQL up to DISPATCH_LEVEL. FALSE when the record cannot be allocated:
// the kick is skipped.
BOOLEAN QueueFramingWork(MinidriverContext* ctx, PWORKER_THREAD_ROUTINE routine)
{
    auto* record = static_cast<FramingWorkRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(FramingWorkRecord), LUMACAP_POOL_TAG));
    if (record == nullptr) return FALSE;
    record->Context = ctx;
    InterlockedIncrement(&ctx->FramingWorkPending);
    ExInitializeWorkItem(&record->Item, routine, record);
    ExQueueWorkItem(&record->Item, DelayedWorkQueue);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Framing steps
// ---------------------------------------------------------------------------

// The payload of a non-empty packet of the frame being collected, or 0 when it
// contributes nothing. Cuts the frame at the size cap.
ULONG TakePayload(MinidriverContext* ctx, ULONG length, PUCHAR frameComplete, PULONG dataOffset)
{
    ULONG n;
    if (ctx->FrameBytes == 0) {
        *dataOffset = 0;  // first packet: stored whole, header included
        n = length;
    } else {
        if (length < kPacketHeaderBytes) return 0;  // a bare or cut header carries nothing
        *dataOffset = kPacketHeaderBytes;
        n = length - kPacketHeaderBytes;
    }

    // 64-bit sum: a hostile Length must not wrap past the cap.
    if (ULONGLONG{ctx->FrameBytes} + n <= ctx->MaxRawFrameBytes) {
        ctx->FrameBytes += n;
        return n;
    }

    // The frame is full: report it complete without this packet and discard
    // everything up to the next gap.
    ctx->FrameBytes = ctx->MaxRawFrameBytes;
    *frameComplete = 1;
    ctx->FramingState = Hunting;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry point
// ---------------------------------------------------------------------------

// DISPATCH_LEVEL in the isochronous transfer completion, capture stream spin
// lock held: constant work, no waits, no paged memory; the only allocation is
// the rare work record. Only Context, Packet (Length, Status) and the three
// outputs are used.
ULONG ProcessUsbPacket(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context, PVOID FrameArea,
                       PUSBD_ISO_PACKET_DESCRIPTOR CompanionPacket, PUCHAR CompanionByte,
                       PUSBD_ISO_PACKET_DESCRIPTOR Packet, PUCHAR PacketData, PUCHAR FrameComplete,
                       PULONG PacketFlags, PULONG DataOffset)
{
    MinidriverContext* ctx = Context;
    const ULONG length = Packet->Length;

    // Empty run, counted before the status test so failed packets count too.
    if (length == 0) {
        if (ctx->EmptyPacketRun < EMPTY_PACKET_RUN_LIMIT) {
            ++ctx->EmptyPacketRun;
        } else {
            (void)QueueFramingWork(ctx, IdleKickWork);
            ctx->EmptyPacketRun = 0;  // also when the kick could not be queued
        }
    } else {
        ctx->EmptyPacketRun = 0;
    }

    // This camera never reports bad, still or still-button frames in-band.
    *PacketFlags = 0;

    // A failed packet is skipped without ending the frame; a transaction error
    // still carries usable data.
    const LONG status = static_cast<LONG>(Packet->Status);
    if (status < 0 && status != static_cast<LONG>(USBD_STATUS_XACT_ERROR)) return 0;

    // First good packet of the run. A record that cannot be allocated leaves
    // the mark set: no update until the next stream start.
    if (InterlockedCompareExchange(&ctx->FirstPacketSeen, 1, 0) == 0) {
        (void)QueueFramingWork(ctx, ClearControlBitsWork);
    }

    switch (ctx->FramingState) {
        case Hunting:
            if (length == 0) {
                ctx->FramingState = Gap;
                ctx->FrameBytes = 0;
            }
            return 0;  // data before the first gap is discarded

        case Gap:
            if (length == 0) return 0;
            ctx->FramingState = Collecting;
            return TakePayload(ctx, length, FrameComplete, DataOffset);

        case Collecting:
            if (length == 0) {
                *FrameComplete = 1;
                ctx->FramingState = Gap;
                ctx->FrameBytes = 0;
                return 0;
            }
            return TakePayload(ctx, length, FrameComplete, DataOffset);

        default:
            // Not a state this file writes; start over at the next gap.
            ctx->FramingState = Hunting;
            return 0;
    }
}

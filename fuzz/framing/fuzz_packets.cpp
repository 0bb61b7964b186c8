// Fuzz target for packet streams: arbitrary packet lengths and statuses
// through ProcessUsbPacket, with the framer's invariants checked after every
// packet. Input: 2 bytes of frame-size cap (units of 8 bytes) and a flags
// byte, then 3 bytes per packet (length low, length high, status selector).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "driver/minidriver/minidrivercontext.h"
#include "platform/kernel/runtime.h"

namespace {

constexpr size_t kMaxPackets = 8192;  // input cap: 3 + 3 x 8192 bytes

LONG StatusFrom(uint8_t selector)
{
    switch (selector & 0x07) {
        case 1:
            return USBD_STATUS_XACT_ERROR;
        case 2:
            return USBD_STATUS_STALL_PID;
        case 3:
            return USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        case 4:
            return USBD_STATUS_DATA_OVERRUN;
        default:
            return USBD_STATUS_SUCCESS;
    }
}

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    size_t packets = (size - 3) / 3;
    if (packets > kMaxPackets) packets = kMaxPackets;

    void* memory = ::operator new (sizeof(MinidriverContext), std::align_val_t{16});
    std::memset(memory, 0, sizeof(MinidriverContext));
    auto* ctx = static_cast<MinidriverContext*>(memory);
    ctx->MaxRawFrameBytes = (static_cast<ULONG>(data[0]) | (static_cast<ULONG>(data[1]) << 8)) * 8;
    ctx->FramingState = static_cast<UCHAR>(data[2] % 3);
    // The register kicks run as work items against a device that is gone:
    // they fail at once without a request, and exercise the retry path.
    ctx->DeviceGone = 1;
    ctx->FirstPacketSeen = (data[2] & 0x80) ? 0 : 1;

    UCHAR payloadArea[4] = {};
    USBD_ISO_PACKET_DESCRIPTOR companion{0, 0, 0};
    UCHAR companionByte = 0;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);

    for (size_t i = 0; i < packets; ++i) {
        const uint8_t* p = data + 3 + 3 * i;
        ULONG length = static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8);
        if (p[2] & 0x80) length = 0xFFFFFFFFu - length;  // hostile lengths
        USBD_ISO_PACKET_DESCRIPTOR packet{0, length, StatusFrom(p[2])};

        const UCHAR stateBefore = ctx->FramingState;
        const ULONG bytesBefore = ctx->FrameBytes;
        UCHAR complete = 0;
        ULONG flags = 0xFFFFFFFF;
        ULONG offset = 0;
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        const ULONG n = ProcessUsbPacket(nullptr, ctx, nullptr, &companion, &companionByte, &packet,
                                         payloadArea, &complete, &flags, &offset);
        KeReleaseSpinLock(&lock, old);

        Check(flags == 0);
        Check(ctx->FramingState <= Collecting);
        Check(ctx->FrameBytes <= ctx->MaxRawFrameBytes);
        Check(ctx->EmptyPacketRun >= 0 && ctx->EmptyPacketRun <= EMPTY_PACKET_RUN_LIMIT);
        Check(offset == 0 || offset == 4);
        Check(n == 0 || ULONGLONG{n} + offset == length);
        if (n != 0) Check(ctx->FrameBytes == bytesBefore + n);
        // Only a frame being collected ends; a gap never reports an empty frame.
        if (complete) Check(stateBefore == Collecting || stateBefore == Gap);
        if (complete) Check(n == 0);
    }

    platform::kernel::WaitForIdle();
    Check(ctx->FramingWorkPending == 0);
    ::operator delete (memory, std::align_val_t{16});
    return 0;
}

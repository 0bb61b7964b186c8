// Packet framing throughput: a recorded high-speed packet stream of many
// frames walked through ProcessUsbPacket in transfers of 256 packets, at
// DISPATCH_LEVEL under a stream spin lock as the class layer's packet walk
// does. The peer is the least any framer must do per packet: look at its
// length and status and count frame ends. Both report packets per second;
// the framer also reports its pool allocations per packet from the kernel
// stand-in's per-site counters (0: nothing is allocated on the packet path).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "driver/minidriver/minidrivercontext.h"
#include "platform/kernel/pool.h"

namespace {

constexpr size_t kPacketsPerTransfer = 256;
constexpr ULONG kPacketBytes = 3072;  // three 1024-byte transactions per microframe

struct RecordedStream {
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
};

// 96 frames of 20 to 150 full packets and a short last one, each after a gap
// of 1 to 8 zero-length packets; now and then a transaction error or a stalled
// packet inside a frame, as a real bus shows them.
const RecordedStream& Stream()
{
    static const RecordedStream stream = [] {
        RecordedStream s;
        std::mt19937 random(0x5eed);
        for (int frame = 0; frame < 96; ++frame) {
            const int gap = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < gap; ++i) s.packets.push_back({0, 0, USBD_STATUS_SUCCESS});
            const int full = 20 + static_cast<int>(random() % 131);
            for (int i = 0; i < full; ++i) {
                LONG status = USBD_STATUS_SUCCESS;
                const unsigned roll = random() % 500;
                if (roll == 0) status = USBD_STATUS_XACT_ERROR;
                if (roll == 1) status = USBD_STATUS_STALL_PID;
                s.packets.push_back({0, kPacketBytes, status});
            }
            s.packets.push_back({0, 4 + static_cast<ULONG>(random() % 3000), USBD_STATUS_SUCCESS});
        }
        // Whole transfers: pad with one-packet frames, each after a one-packet gap.
        bool gap = true;
        while (s.packets.size() % kPacketsPerTransfer != 0) {
            s.packets.push_back({0, gap ? 0 : kPacketBytes, USBD_STATUS_SUCCESS});
            gap = !gap;
        }
        return s;
    }();
    return stream;
}

struct ContextDeleter {
    void operator()(MinidriverContext* ctx) const { ::operator delete (ctx, std::align_val_t{16}); }
};

std::unique_ptr<MinidriverContext, ContextDeleter> NewContext()
{
    void* memory = ::operator new (sizeof(MinidriverContext), std::align_val_t{16});
    std::memset(memory, 0, sizeof(MinidriverContext));
    auto* ctx = static_cast<MinidriverContext*>(memory);
    ctx->FramingState = Hunting;
    ctx->MaxRawFrameBytes = 480000;
    // This run's control-bit update is done and no gap reaches 52 packets:
    // the stream needs no work item, as between stream starts.
    ctx->FirstPacketSeen = 1;
    // No device behind this context: a kick would fail at once.
    ctx->DeviceGone = 1;
    return std::unique_ptr<MinidriverContext, ContextDeleter>(ctx);
}

void BM_ProcessUsbPacket(benchmark::State& state)
{
    const RecordedStream& stream = Stream();
    auto ctx = NewContext();
    std::vector<UCHAR> data(kPacketBytes, 0x5A);
    USBD_ISO_PACKET_DESCRIPTOR companion{0, 0, 0};
    UCHAR companionByte = 0;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);

    uint64_t packets = 0;
    uint64_t frameEnds = 0;
    uint64_t payload = 0;
    const platform::pool::Snapshot before = platform::pool::Take();
    for (auto _ : state) {
        for (size_t t = 0; t < stream.packets.size(); t += kPacketsPerTransfer) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            for (size_t i = t; i < t + kPacketsPerTransfer; ++i) {
                USBD_ISO_PACKET_DESCRIPTOR packet = stream.packets[i];
                UCHAR complete = 0;
                ULONG flags = 0;
                ULONG offset = 0;
                payload += ProcessUsbPacket(nullptr, ctx.get(), nullptr, &companion, &companionByte,
                                            &packet, data.data(), &complete, &flags, &offset);
                frameEnds += complete;
            }
            KeReleaseSpinLock(&lock, old);
        }
        packets += stream.packets.size();
    }
    const platform::pool::Snapshot diff = platform::pool::Diff(before, platform::pool::Take());
    uint64_t allocations = 0;
    for (const auto& [tag, counters] : diff.byTag) allocations += counters.allocations;

    benchmark::DoNotOptimize(payload);
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["frames_per_pass"] = benchmark::Counter(static_cast<double>(frameEnds) /
                                                           static_cast<double>(state.iterations()));
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(packets));
    if (allocations != 0) state.SkipWithError("the packet path allocated");
}
BENCHMARK(BM_ProcessUsbPacket);

// Peer: length and status per packet, a frame end at every gap after data.
void BM_PeerLengthScan(benchmark::State& state)
{
    const RecordedStream& stream = Stream();
    uint64_t packets = 0;
    uint64_t frameEnds = 0;
    uint64_t payload = 0;
    for (auto _ : state) {
        bool inFrame = false;
        for (const USBD_ISO_PACKET_DESCRIPTOR& packet : stream.packets) {
            if (packet.Status < 0 && packet.Status != USBD_STATUS_XACT_ERROR) continue;
            if (packet.Length == 0) {
                frameEnds += inFrame;
                inFrame = false;
            } else {
                payload += packet.Length - (inFrame ? 4 : 0);
                inFrame = true;
            }
        }
        benchmark::ClobberMemory();
        packets += stream.packets.size();
    }
    benchmark::DoNotOptimize(payload);
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["frames_per_pass"] = benchmark::Counter(static_cast<double>(frameEnds) /
                                                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PeerLengthScan);

}  // namespace

BENCHMARK_MAIN();

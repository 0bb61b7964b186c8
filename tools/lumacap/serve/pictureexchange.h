// The hand-over of delivered pictures from the capture to the viewers of
// `lumacap serve`'s motion-JPEG stream.
//
//   frame thread ──Publish──▶ [latest raw picture, sequence]
//                                     │ (only while a viewer watches)
//                              encoder thread
//                                     ▼
//                            [latest JPEG, sequence] ──WaitNewer──▶ viewers
//
// Each slot holds one picture: a newer one replaces it. Publish copies the
// picture under the lock and returns; it never waits for the encoder or a
// viewer, so a slow viewer cannot stall the frame thread. The encoder takes
// the newest raw picture, encodes it once (libjpeg-turbo) and replaces the
// JPEG slot; every viewer waits on a condition variable for a JPEG whose
// sequence is above the one it sent last, so a viewer that is slower than
// the capture skips pictures. Memory is bounded by two raw buffers, the
// JPEG in the slot and the one each viewer is still writing (shared, never
// copied).
//
// Locking: mutex_ guards everything below it; the JPEG encoding runs
// outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/lumacap/capturewriter.h"
#include "tools/lumacap/jpegencoder.h"

namespace lumacap::serve {

struct EncodedPicture {
    uint64_t sequence = 0;  // Publish's count of the picture it came from, from 1
    int width = 0;
    int height = 0;
    std::vector<uint8_t> jpeg;
};

struct ExchangeCounters {
    uint64_t published = 0;  // pictures handed to Publish
    uint64_t encoded = 0;    // pictures encoded for the viewers
    uint64_t encodeFailures = 0;
    int viewers = 0;
    size_t lastJpegBytes = 0;
    int64_t encodeNs = 0;  // encoder thread CPU inside the JPEG encoder
};

class PictureExchange {
public:
    PictureExchange();
    // Stops the encoder thread (Shutdown).
    ~PictureExchange();
    PictureExchange(const PictureExchange&) = delete;
    PictureExchange& operator=(const PictureExchange&) = delete;

    // Frame thread: the newest delivered picture (geometry.PictureBytes()
    // bytes). Copied only while a viewer is registered; never blocks on the
    // encoder or a viewer beyond the copy.
    void Publish(const PictureGeometry& geometry, const uint8_t* picture);

    // A viewer is counted from construction to destruction of its handle;
    // the encoder runs only while one is counted.
    class Viewer {
    public:
        explicit Viewer(PictureExchange& exchange);
        ~Viewer();
        Viewer(const Viewer&) = delete;
        Viewer& operator=(const Viewer&) = delete;

    private:
        PictureExchange& exchange_;
    };

    // A JPEG newer than `after` (a sequence), waiting at most `timeout`;
    // nullptr on time-out or after Shutdown.
    std::shared_ptr<const EncodedPicture> WaitNewer(uint64_t after,
                                                    std::chrono::milliseconds timeout);

    // Wakes every waiter for good and stops the encoder. Idempotent.
    void Shutdown();
    bool ShutDown() const;

    ExchangeCounters Counters() const;

private:
    void EncoderLoop();

    JpegEncoder encoder_;  // encoder thread only

    mutable std::mutex mutex_;
    std::condition_variable rawReady_;   // a raw picture, a viewer, or the stop
    std::condition_variable jpegReady_;  // a JPEG, or the stop
    bool stop_ = false;
    int viewers_ = 0;
    uint64_t published_ = 0;    // sequence of the newest picture published
    uint64_t rawSequence_ = 0;  // sequence of the picture in raw_ (0: none)
    PictureGeometry rawGeometry_;
    std::vector<uint8_t> raw_;
    std::shared_ptr<const EncodedPicture> jpeg_;
    uint64_t encoded_ = 0;
    uint64_t encodeFailures_ = 0;
    int64_t encodeNs_ = 0;

    std::thread thread_;  // the encoder; last, so that it starts after the rest
};

}  // namespace lumacap::serve

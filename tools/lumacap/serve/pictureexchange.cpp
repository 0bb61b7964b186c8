// The latest-picture slots between the frame thread, the encoder and the
// stream's viewers (see pictureexchange.h).
#include "tools/lumacap/serve/pictureexchange.h"

#include <time.h>

#include <cstring>
#include <string>

namespace lumacap::serve {
namespace {

int64_t ThreadCpuNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

// The thread starts once every member it uses is constructed.
PictureExchange::PictureExchange()
{
    thread_ = std::thread([this] { EncoderLoop(); });
}

PictureExchange::~PictureExchange()
{
    Shutdown();
}

void PictureExchange::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    rawReady_.notify_all();
    jpegReady_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool PictureExchange::ShutDown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void PictureExchange::Publish(const PictureGeometry& geometry, const uint8_t* picture)
{
    const size_t bytes = geometry.PictureBytes();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++published_;
        if (viewers_ == 0 || stop_) return;
        // Same-sized pictures reuse the buffer: no allocation per frame.
        raw_.assign(picture, picture + bytes);
        rawGeometry_ = geometry;
        rawSequence_ = published_;
    }
    rawReady_.notify_one();
}

PictureExchange::Viewer::Viewer(PictureExchange& exchange) : exchange_(exchange)
{
    {
        std::lock_guard<std::mutex> lock(exchange_.mutex_);
        ++exchange_.viewers_;
    }
    exchange_.rawReady_.notify_one();
}

PictureExchange::Viewer::~Viewer()
{
    std::lock_guard<std::mutex> lock(exchange_.mutex_);
    if (--exchange_.viewers_ == 0) {
        // The next viewer starts with a picture of its own time, not one
        // kept from before (perhaps of another format).
        exchange_.jpeg_.reset();
        exchange_.raw_.clear();
        exchange_.rawSequence_ = 0;
    }
}

std::shared_ptr<const EncodedPicture> PictureExchange::WaitNewer(uint64_t after,
                                                                 std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    jpegReady_.wait_for(lock, timeout,
                        [&] { return stop_ || (jpeg_ != nullptr && jpeg_->sequence > after); });
    if (stop_ || jpeg_ == nullptr || jpeg_->sequence <= after) return nullptr;
    return jpeg_;
}

ExchangeCounters PictureExchange::Counters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    ExchangeCounters c;
    c.published = published_;
    c.encoded = encoded_;
    c.encodeFailures = encodeFailures_;
    c.viewers = viewers_;
    c.lastJpegBytes = jpeg_ != nullptr ? jpeg_->jpeg.size() : 0;
    c.encodeNs = encodeNs_;
    return c;
}

// The encoder thread: waits for a raw picture newer than the last one it
// encoded while a viewer is registered, takes it out of the slot (a swap,
// so the frame thread's next copy goes into the other buffer) and encodes
// it outside the lock.
void PictureExchange::EncoderLoop()
{
    std::vector<uint8_t> work;
    PictureGeometry geometry;
    std::string error;
    for (;;) {
        uint64_t sequence = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            rawReady_.wait(lock, [&] { return stop_ || (viewers_ > 0 && rawSequence_ != 0); });
            if (stop_) return;
            std::swap(work, raw_);
            geometry = rawGeometry_;
            sequence = rawSequence_;
            rawSequence_ = 0;
        }
        auto picture = std::make_shared<EncodedPicture>();
        picture->sequence = sequence;
        picture->width = geometry.width;
        picture->height = geometry.height;
        const int64_t t0 = ThreadCpuNanoseconds();
        const bool ok = work.size() == geometry.PictureBytes() &&
                        encoder_.Encode(geometry, work.data(), &picture->jpeg, &error);
        const int64_t spent = ThreadCpuNanoseconds() - t0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            encodeNs_ += spent;
            if (!ok) {
                ++encodeFailures_;
                continue;
            }
            ++encoded_;
            if (viewers_ > 0) jpeg_ = std::move(picture);
        }
        jpegReady_.notify_all();
    }
}

}  // namespace lumacap::serve

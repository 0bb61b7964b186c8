// An open pin: state changes through the intermediate states, the read queue
// kept full from the pin's delivery thread, completed reads as frames, and
// the stream properties.
//
// Every read is sent from the delivery thread at PASSIVE_LEVEL, never from a
// completion: a driver may complete a read inside its data routine (a read
// in STOP, after removal) and a resend from there would recurse. Completions
// arrive on whatever thread the driver completes on (its frame thread, a
// DPC, the caller of a cancel); they only queue the slot and wake the
// delivery thread.
#include <algorithm>
#include <cstring>

#include "host/host.h"

namespace host {

using platform::clock::Ticks;

namespace {
// How long (platform-clock time) Close and StopReads wait for cancelled reads
// to come back before they give up on them. The driver's own stop limit is
// 8 s; a read still out after this is the driver's fault, which the stream
// class stand-in reports at SRB_CLOSE_STREAM.
constexpr Ticks kReadDrainLimit = 12 * platform::clock::kTicksPerSecond;
constexpr ULONG kDefaultDepth = 4;
constexpr ULONG kMaxDepth = 64;
}  // namespace

// A read's completion reaches the pin through this, so that a read a driver
// completes after the pin is gone (a driver fault the stand-in reports at
// SRB_CLOSE_STREAM) finds no pin instead of a freed one.
struct Pin::CompletionSink {
    std::mutex mutex;
    Pin* pin = nullptr;  // guarded by mutex
};

struct Pin::Slot {
    platform::streamclass::RequestPtr request;  // the read in flight, or the last one
    std::vector<uint8_t> buffer;
    // From the moment the delivery thread decides to send it until it has
    // taken its completion; guarded by the pin's mutex_.
    bool inFlight = false;
};

Pin::Pin(CameraDevice* device, ULONG number, VideoFormat format,
         std::unique_ptr<platform::streamclass::Stream> stream)
    : device_(device), number_(number), format_(std::move(format)), stream_(std::move(stream))
{
    sink_ = std::make_shared<CompletionSink>();
    sink_->pin = this;
    thread_ = std::thread([this] { DeliveryLoop(); });
    threadId_ = thread_.get_id();
}

Pin::~Pin()
{
    if (Open()) Close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopThread_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(sink_->mutex);
    sink_->pin = nullptr;
}

bool Pin::Open() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

KSSTATE Pin::State() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void Pin::Mark(const Marker& marker) const
{
    device_->Mark(marker);
}

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------

NTSTATUS Pin::SetState(KSSTATE target)
{
    std::lock_guard<std::mutex> close(closeMutex_);
    if (!Open()) return STATUS_INVALID_DEVICE_STATE;
    return WalkTo(target);
}

NTSTATUS Pin::WalkTo(KSSTATE target)
{
    if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    for (;;) {
        KSSTATE current = State();
        if (current == target) return STATUS_SUCCESS;
        KSSTATE next = static_cast<KSSTATE>(current < target ? current + 1 : current - 1);
        if (next == KSSTATE_STOP) {
            // Reads that come back from here on are kept until the pin
            // leaves STOP again: the driver would answer a new one at once.
            // A read being sent right now reaches the driver before the
            // STOP does, so the STOP returns it like the others.
            std::unique_lock<std::mutex> lock(mutex_);
            sendState_ = KSSTATE_STOP;
            cv_.wait(lock, [this] { return sending_ == 0; });
        }
        Marker m;
        m.kind = MarkerKind::SetState;
        m.stream = number_;
        m.state = next;
        Mark(m);
        NTSTATUS status = stream_->SetState(next);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!NT_SUCCESS(status)) {
            sendState_ = state_;
            cv_.notify_all();
            return status;
        }
        state_ = next;
        sendState_ = next;
        cv_.notify_all();
    }
}

NTSTATUS Pin::GetState(KSSTATE* state)
{
    if (!Open()) return STATUS_INVALID_DEVICE_STATE;
    return stream_->GetState(state);
}

NTSTATUS Pin::SetMasterClock(platform::streamclass::MasterClock* clock)
{
    if (!Open()) return STATUS_INVALID_DEVICE_STATE;
    return stream_->IndicateMasterClock(clock != nullptr ? clock->Handle() : nullptr);
}

// ---------------------------------------------------------------------------
// The read queue
// ---------------------------------------------------------------------------

bool Pin::MayResend() const
{
    // A consumer that falls behind holds reads back (the driver then counts
    // the frames it could not deliver) instead of piling frames up here.
    const bool room = maxWaiting_ == 0 || ready_.size() < maxWaiting_;
    return queueRunning_ && open_ && !removed_ && sendState_ != KSSTATE_STOP && room;
}

bool Pin::NothingMoreLocked() const
{
    if (!ready_.empty() || !completed_.empty() || outstanding_ != 0) return false;
    // Parked reads still count while the queue may send them later.
    return parked_.empty() || !queueRunning_ || !open_ || removed_;
}

NTSTATUS Pin::StartReads(const ReadQueueOptions& options)
{
    std::lock_guard<std::mutex> close(closeMutex_);
    ULONG depth = options.depth;
    if (depth == 0) {
        KSALLOCATOR_FRAMING framing{};
        PropertyResult r = AllocatorFraming(&framing);
        depth = NT_SUCCESS(r.status) && framing.Frames != 0 ? framing.Frames : kDefaultDepth;
    }
    depth = std::min(depth, kMaxDepth);
    ULONG size = options.bufferSize != 0 ? options.bufferSize : format_.ImageSize();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || queueRunning_) return STATUS_INVALID_DEVICE_STATE;
    if (size == 0) return STATUS_INVALID_PARAMETER;
    // Slots of an earlier run that are still out (a driver that kept a read
    // past StopReads) stay theirs; the new run gets fresh slots.
    parked_.clear();
    std::erase_if(slots_, [](const std::unique_ptr<Slot>& s) { return !s->inFlight; });
    bufferSize_ = size;
    maxWaiting_ = options.maxWaiting;
    for (ULONG i = 0; i < depth; ++i) {
        slots_.push_back(std::make_unique<Slot>());
        parked_.push_back(slots_.back().get());
    }
    queueRunning_ = true;
    cv_.notify_all();
    return STATUS_SUCCESS;
}

void Pin::StopReads()
{
    std::lock_guard<std::mutex> close(closeMutex_);
    StopReadsLocked();
}

void Pin::StopReadsLocked()
{
    std::vector<platform::streamclass::RequestPtr> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queueRunning_ = false;
        parked_.clear();
    }
    {
        // Reads the delivery thread is handing over right now get their
        // requests first, so that none is missed by the cancels below.
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return sending_ == 0; });
        for (const auto& slot : slots_) {
            if (slot->inFlight && !slot->request->Completed()) out.push_back(slot->request);
        }
    }
    // HwCancelPacket at DISPATCH_LEVEL for each; a read the driver has
    // already handed to its frame thread completes by that path instead.
    for (const auto& request : out) device_->StreamClass().Cancel(request);
    std::unique_lock<std::mutex> lock(mutex_);
    platform::clock::WaitUntil(lock, cv_, platform::clock::Now() + kReadDrainLimit,
                               [this] { return outstanding_ == 0 && completed_.empty(); });
}

size_t Pin::ReadsOutstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_;
}

uint64_t Pin::FramesDelivered() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

// Delivery thread, mutex_ not held.
void Pin::Send(Slot* slot)
{
    platform::streamclass::RequestPtr request = stream_->NewDataRequest(SRB_READ_DATA);
    KSSTREAM_HEADER* header = request->Header();
    header->Data = slot->buffer.data();
    header->FrameExtent = static_cast<ULONG>(slot->buffer.size());
    request->Srb()->NumberOfBytesToTransfer = header->FrameExtent;
    request->SetCompletionCallback([sink = sink_, slot](platform::streamclass::Request&) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        if (sink->pin != nullptr) sink->pin->Completed(slot);
    });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->request = request;
    }
    stream_->SendData(request);
}

// Any thread, any IRQL the driver completes at.
void Pin::Completed(Slot* slot)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_.push_back(slot);
    }
    cv_.notify_all();
}

Frame Pin::TakeFrame(Slot* slot)
{
    platform::streamclass::Request& r = *slot->request;
    Frame frame;
    frame.status = r.Status();
    frame.stream = number_;
    frame.sequence = delivered_++;
    if (const KSSTREAM_HEADER* h = r.Header()) {
        frame.header = *h;
        frame.header.Data = nullptr;
    }
    if (const KS_FRAME_INFO* info = r.FrameInfo()) {
        frame.hasFrameInfo = true;
        frame.frameInfo = *info;
    }
    // DataUsed beyond the extent would be the driver's overrun; the buffer
    // holds no more than the extent whatever the header says.
    const size_t used = std::min<size_t>(frame.header.DataUsed, slot->buffer.size());
    frame.data = std::move(slot->buffer);
    frame.data.resize(used);
    slot->buffer.clear();
    return frame;
}

void Pin::DeliveryLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] {
            return stopThread_ || !completed_.empty() || (MayResend() && !parked_.empty()) ||
                   (callback_ != nullptr && open_ && !ready_.empty());
        });
        if (stopThread_ && completed_.empty()) return;

        while (!completed_.empty()) {
            Slot* slot = completed_.front();
            completed_.pop_front();
            --outstanding_;
            slot->inFlight = false;
            Frame frame = TakeFrame(slot);
            // A read refused for a reason other than a cancellation would be
            // refused again: that slot leaves the queue.
            const bool again = frame.status == STATUS_CANCELLED || NT_SUCCESS(frame.status);
            if (queueRunning_ && again) parked_.push_back(slot);
            ready_.push_back(std::move(frame));
        }
        cv_.notify_all();  // NextFrame and the drain in StopReads

        // After Close no callback runs and nothing reaches the device (it
        // may be gone); what is left stays for NextFrame.
        while (callback_ != nullptr && open_ && !ready_.empty()) {
            Frame frame = std::move(ready_.front());
            ready_.pop_front();
            FrameCallback callback = callback_;
            inCallback_ = true;
            lock.unlock();
            Marker m;
            m.kind = MarkerKind::Frame;
            m.stream = number_;
            m.frame = frame.sequence;
            Mark(m);
            callback(frame);
            lock.lock();
            inCallback_ = false;
            cv_.notify_all();
        }

        if (MayResend() && !parked_.empty()) {
            std::vector<Slot*> sending;
            sending.swap(parked_);
            for (Slot* slot : sending) {
                if (slot->buffer.size() != bufferSize_) {
                    if (!spare_.empty()) {
                        slot->buffer = std::move(spare_.back());
                        spare_.pop_back();
                    }
                    slot->buffer.resize(bufferSize_);
                }
                slot->inFlight = true;
                ++outstanding_;
            }
            sending_ += sending.size();
            lock.unlock();
            for (Slot* slot : sending) Send(slot);
            lock.lock();
            sending_ -= sending.size();
            cv_.notify_all();
        }
    }
}

NTSTATUS Pin::NextFrame(Frame* frame, Ticks timeout)
{
    if (frame == nullptr) return STATUS_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(mutex_);
    if (callback_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
    const Ticks deadline = timeout == platform::clock::kForever
                               ? platform::clock::kForever
                               : platform::clock::Now() + std::max<Ticks>(timeout, 0);
    platform::clock::WaitUntil(lock, cv_, deadline,
                               [this] { return !ready_.empty() || NothingMoreLocked(); });
    if (ready_.empty()) return NothingMoreLocked() ? STATUS_NO_MORE_ENTRIES : STATUS_TIMEOUT;
    *frame = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();  // a read held back for room goes out again
    // A frame taken after the close is not marked: the device may be gone.
    if (!open_) return STATUS_SUCCESS;
    ++marking_;
    lock.unlock();
    Marker m;
    m.kind = MarkerKind::Frame;
    m.stream = number_;
    m.frame = frame->sequence;
    Mark(m);
    lock.lock();
    --marking_;
    cv_.notify_all();
    return STATUS_SUCCESS;
}

void Pin::SetFrameCallback(FrameCallback callback)
{
    std::unique_lock<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
    cv_.notify_all();
    // After return the old callback no longer runs (unless this is the
    // delivery thread itself, inside it).
    if (std::this_thread::get_id() != threadId_) {
        cv_.wait(lock, [this] { return !inCallback_; });
    }
}

void Pin::Recycle(Frame&& frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (frame.data.capacity() >= bufferSize_ && spare_.size() < slots_.size()) {
        spare_.push_back(std::move(frame.data));
    }
    frame.data.clear();
}

void Pin::DeviceGone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    removed_ = true;
    cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Stream properties
// ---------------------------------------------------------------------------

PropertyResult Pin::Property(ULONG flags, const KSPROPERTY& property, ULONG propertyLength,
                             void* data, ULONG dataLength)
{
    if (!Open()) return {STATUS_INVALID_DEVICE_STATE, 0};
    Marker m;
    m.kind = MarkerKind::StreamProperty;
    m.stream = number_;
    m.set = property.Set;
    m.id = property.Id;
    m.get = flags == KSPROPERTY_TYPE_GET;
    Mark(m);
    return stream_->Property(flags, &property, propertyLength, data, dataLength);
}

PropertyResult Pin::AllocatorFraming(KSALLOCATOR_FRAMING* framing)
{
    if (framing == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    KSPROPERTY p{};
    p.Set = KSPROPSETID_Connection;
    p.Id = KSPROPERTY_CONNECTION_ALLOCATORFRAMING;
    p.Flags = KSPROPERTY_TYPE_GET;
    KSALLOCATOR_FRAMING answer{};
    PropertyResult r = Property(KSPROPERTY_TYPE_GET, p, sizeof(p), &answer, sizeof(answer));
    if (NT_SUCCESS(r.status)) *framing = answer;
    return r;
}

PropertyResult Pin::DroppedFrames(KSPROPERTY_DROPPEDFRAMES_CURRENT_S* dropped)
{
    if (dropped == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S request{};
    request.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
    request.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S answer = request;
    PropertyResult r =
        Property(KSPROPERTY_TYPE_GET, request.Property, sizeof(request), &answer, sizeof(answer));
    if (NT_SUCCESS(r.status)) *dropped = answer;
    return r;
}

// ---------------------------------------------------------------------------
// Close
// ---------------------------------------------------------------------------

NTSTATUS Pin::Close()
{
    std::lock_guard<std::mutex> close(closeMutex_);
    if (!Open()) return STATUS_INVALID_DEVICE_STATE;
    // As a client stops its graph before it closes the pin: back to STOP
    // (the driver returns the reads it holds), then the reads still out are
    // cancelled and waited for, then the close.
    WalkTo(KSSTATE_STOP);
    StopReadsLocked();
    if (std::this_thread::get_id() != threadId_) {
        // Frames already completed reach the callback before the close.
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return callback_ == nullptr || (ready_.empty() && !inCallback_); });
    }
    Marker m;
    m.kind = MarkerKind::CloseStream;
    m.stream = number_;
    Mark(m);
    NTSTATUS status = device_->StreamClass().CloseStream(*stream_);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = false;
        // Once Close returns the caller may destroy the device: wait for a
        // callback or marker that is running now.
        if (std::this_thread::get_id() != threadId_) {
            cv_.wait(lock, [this] { return !inCallback_ && marking_ == 0; });
        }
        // The requests (and their IRPs) go now, not when the Pin object
        // does: a client may keep a closed pin past the driver's unload,
        // whose leak report counts every IRP still allocated.
        for (const auto& slot : slots_) {
            if (!slot->inFlight) slot->request.reset();
        }
        cv_.notify_all();
    }
    device_->Forget(this);
    return status;
}

}  // namespace host

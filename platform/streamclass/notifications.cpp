// The minidriver's calls into the class: device and stream notifications
// (completions, readiness, events) and the master clock query. All of them
// may be called at DISPATCH_LEVEL and below.
#include <cstdarg>
#include <map>
#include <set>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/verifier.h"
#include "platform/streamclass/registry.h"

namespace platform::streamclass {
namespace {

// Turns the minidriver's raw pointers into host-side objects through process-wide tables, then
// applies each notification to the object found. A completion takes the request block out of its
// device's outstanding map and marks the request complete, an event signal goes through the event
// list of the device or stream, and a clock query fills the caller's time context. The exported
// functions do the lookup and pass their variable arguments on to the Registry bodies. An unknown
// device, stream, request, event entry or clock is reported to the verifier and otherwise ignored,
// so objects must be in the tables before the minidriver names them.
platform::Mutex& TableMutex()
{
    static platform::Mutex mutex;
    return mutex;
}

// All guarded by TableMutex().
struct Tables {
    // The maps hold plain pointers and own nothing; whoever adds an object must remove it before
    // destroying it.
    std::map<PVOID, Device*> devices;
    std::map<PHW_STREAM_OBJECT, Stream*> streams;
    std::set<HANDLE> clocks;
};

// The caller must already hold TableMutex(), because the reference returned here carries no lock
// of its own.
Tables& TablesInstance()
{
    static Tables tables;
    return tables;
}

std::string Hex(const void* p)
{
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

void Registry::AddDevice(PVOID extension, Device* device)
{
    platform::MutexLock lock(TableMutex());
    // Assignment replaces an existing entry, so adding the same extension twice leaves the later
    // device in place.
    TablesInstance().devices[extension] = device;
}

void Registry::RemoveDevice(PVOID extension)
{
    platform::MutexLock lock(TableMutex());
    TablesInstance().devices.erase(extension);
}

// The lock covers the lookup alone. The pointer returned stays usable only while the device's
// owner keeps it alive.
Device* Registry::FindDevice(PVOID extension)
{
    platform::MutexLock lock(TableMutex());
    auto it = TablesInstance().devices.find(extension);
    return it == TablesInstance().devices.end() ? nullptr : it->second;
}

void Registry::AddStream(PHW_STREAM_OBJECT object, Stream* stream)
{
    platform::MutexLock lock(TableMutex());
    TablesInstance().streams[object] = stream;
}

void Registry::RemoveStream(PHW_STREAM_OBJECT object)
{
    platform::MutexLock lock(TableMutex());
    TablesInstance().streams.erase(object);
}

Stream* Registry::FindStream(PHW_STREAM_OBJECT object)
{
    platform::MutexLock lock(TableMutex());
    auto it = TablesInstance().streams.find(object);
    return it == TablesInstance().streams.end() ? nullptr : it->second;
}

void Registry::AddClock(MasterClock* clock)
{
    platform::MutexLock lock(TableMutex());
    // Clocks are stored by handle value, so HasClock can test a handle from the minidriver without
    // dereferencing it.
    TablesInstance().clocks.insert(clock->Handle());
}

void Registry::RemoveClock(MasterClock* clock)
{
    platform::MutexLock lock(TableMutex());
    TablesInstance().clocks.erase(clock->Handle());
}

bool Registry::HasClock(HANDLE handle)
{
    platform::MutexLock lock(TableMutex());
    return TablesInstance().clocks.count(handle) != 0;
}

// ---------------------------------------------------------------------------
// Completion
// ---------------------------------------------------------------------------

void Registry::Complete(Device* device, Stream* stream, PHW_STREAM_REQUEST_BLOCK srb,
                        Request::Kind expected, const char* caller)
{
    // Removes srb from the outstanding map under the lock, then completes the request outside it.
    // Because the entry goes before MarkComplete runs, a second completion of the same block finds
    // nothing and ends in "srb-not-outstanding".
    RequestPtr request;
    {
        platform::MutexLock lock(device->requestMutex_);
        auto it = device->outstanding_.find(srb);
        if (it != device->outstanding_.end()) {
            request = it->second;
            // Device matches device requests alone, while any other expected value accepts every
            // kind except Device. StreamNotify can therefore pass StreamData for all the stream
            // requests it completes.
            bool kindMatches = expected == Request::Kind::Device
                                   ? request->kind() == Request::Kind::Device
                                   : request->kind() != Request::Kind::Device;
            // Device completions pass a null stream and skip the stream comparison. On a mismatch
            // the entry stays in the map, so the request is still outstanding and the proper
            // notification can complete it later.
            if (kindMatches && (stream == nullptr || request->stream_ == stream)) {
                device->outstanding_.erase(it);
            } else {
                request = nullptr;
                // Reported below, outside the lock.
                srb = nullptr;
            }
        }
    }
    // A null srb here marks a request that was found but refused; the callers have already turned
    // away a null argument. A null request with srb still set means that the map had no such
    // block.
    if (srb == nullptr) {
        platform::verifier::Fail("srb-wrong-completion", caller,
                                 "request completed through the wrong notification or stream");
        return;
    }
    if (request == nullptr) {
        platform::verifier::Fail(
            "srb-not-outstanding", caller,
            "request " + Hex(srb) + " is not outstanding (completed twice, or never sent)");
        return;
    }
    // The local pointer was copied before the map entry was erased, so the request can still be
    // reached here.
    request->MarkComplete();
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

uint64_t EventEntry::SignalCount() const
{
    platform::MutexLock lock(mutex_);
    return signals_;
}

bool EventEntry::WaitForSignal(uint64_t seen, std::chrono::milliseconds realTimeout) const
{
    platform::MutexLock lock(mutex_);
    // The predicate is tested before blocking, so a signal raised since the caller read the count
    // is not lost: with seen = 2 and signals_ already 3, the call returns true at once. On timeout
    // the result is the predicate's final value.
    return cv_.wait_for(lock.Native(), realTimeout, [&] {
        mutex_.AssertHeld();
        return signals_ > seen;
    });
}

bool EventEntry::Deleted() const
{
    platform::MutexLock lock(mutex_);
    return deleted_;
}

void EventEntry::Signal()
{
    {
        // The count changes under the mutex that waiters hold while testing it. Otherwise a signal
        // could fall between a waiter's test and its sleep, and the wake-up would be missed.
        platform::MutexLock lock(mutex_);
        ++signals_;
    }
    cv_.notify_all();
}

void Registry::SignalMatching(EventList& events, const GUID* set, ULONG id)
{
    // Matches are collected under the list lock and signalled after it is released, so the list
    // mutex and an entry's mutex are not held together. The shared pointers keep an entry alive if
    // it is disabled in between.
    std::vector<EventPtr> matching;
    {
        platform::MutexLock lock(events.mutex);
        for (const EventPtr& e : events.entries) {
            // A null set matches no entry. Finding no match is not reported, unlike in
            // SignalEntry, where the caller names one particular entry.
            if (set != nullptr && IsEqualGUID(e->set_, *set) && e->id_ == id) matching.push_back(e);
        }
    }
    for (const EventPtr& e : matching) e->Signal();
}

void Registry::SignalEntry(EventList& events, PKSEVENT_ENTRY entry, bool remove, const char* caller)
{
    EventPtr found;
    {
        platform::MutexLock lock(events.mutex);
        for (auto it = events.entries.begin(); it != events.entries.end(); ++it) {
            // Entries are recognised by the address of the KSEVENT_ENTRY handed to the minidriver,
            // and that address is compared without being dereferenced.
            if ((*it)->Entry() == entry) {
                found = *it;
                if (remove) events.entries.erase(it);
                break;
            }
        }
    }
    if (found == nullptr) {
        platform::verifier::Fail("event-entry-unknown", caller,
                                 "event entry " + Hex(entry) + " is not enabled");
        return;
    }
    // Deletion sets the flag but leaves the signal count alone, so SignalCount() does not change.
    // The entry is already off the list, and a later signal for it is reported as unknown.
    if (remove) {
        platform::MutexLock lock(found->mutex_);
        found->deleted_ = true;
    } else {
        found->Signal();
    }
}

// ---------------------------------------------------------------------------
// Master clocks
// ---------------------------------------------------------------------------

MasterClock::MasterClock() : start_(static_cast<ULONGLONG>(platform::clock::Now()))
{
    // start_ is set before the clock is registered, so a query that finds the handle already has a
    // valid origin.
    Registry::AddClock(this);
}

MasterClock::~MasterClock()
{
    Registry::RemoveClock(this);
}

LONGLONG MasterClock::StreamTime() const
{
    platform::MutexLock lock(mutex_);
    if (manual_) return manualTime_;
    // Stream time counts from construction: with start_ at 1000 and the platform clock at 1500,
    // the result is 500.
    return platform::clock::Now() - static_cast<LONGLONG>(start_);
}

void MasterClock::SetManualTime(LONGLONG time)
{
    platform::MutexLock lock(mutex_);
    // Flag and value change under one lock, so StreamTime() cannot see manual mode with the
    // previous time.
    manual_ = true;
    manualTime_ = time;
}

uint64_t MasterClock::QueryCount() const
{
    platform::MutexLock lock(mutex_);
    return queries_;
}

void Registry::DeviceNotify(Device* device,
                            STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                            PVOID HwDeviceExtension, va_list args)
{
    static const char* kCaller = "StreamClassDeviceNotification";
    switch (NotificationType) {
        case ReadyForNextDeviceRequest:
            device->readyDevice_.fetch_add(1);
            break;
        case DeviceRequestComplete: {
            auto srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
            // This compares the extension recorded in the block with the one passed to the call,
            // before the outstanding map is consulted.
            if (srb == nullptr || srb->HwDeviceExtension != HwDeviceExtension) {
                platform::verifier::Fail("srb-wrong-completion", kCaller,
                                         "request does not belong to this device extension");
                break;
            }
            Registry::Complete(device, nullptr, srb, Request::Kind::Device, kCaller);
            break;
        }
        case SignalMultipleDeviceEvents: {
            // The arguments are read into locals one statement at a time, since the evaluation
            // order inside a call's argument list is unspecified and va_arg must follow the order
            // in which they were passed.
            auto set = va_arg(args, const GUID*);
            ULONG id = va_arg(args, ULONG);
            Registry::SignalMatching(device->events_, set, id);
            break;
        }
        case SignalMultipleDeviceInstanceEvents: {
            (void)va_arg(args, PVOID);  // the instance extension: one instance per device here
            auto set = va_arg(args, const GUID*);
            ULONG id = va_arg(args, ULONG);
            Registry::SignalMatching(device->events_, set, id);
            break;
        }
        case SignalDeviceEvent:
            Registry::SignalEntry(device->events_, va_arg(args, PKSEVENT_ENTRY), false, kCaller);
            break;
        case DeleteDeviceEvent:
            Registry::SignalEntry(device->events_, va_arg(args, PKSEVENT_ENTRY), true, kCaller);
            break;
        // The variable arguments are left unread here, because their layout depends on the type.
        default:
            platform::verifier::Fail(
                "notification-unknown", kCaller,
                "notification type " + std::to_string(static_cast<int>(NotificationType)));
            break;
    }
}

void Registry::StreamNotify(Stream* stream,
                            STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                            PHW_STREAM_OBJECT StreamObject, va_list args)
{
    static const char* kCaller = "StreamClassStreamNotification";
    switch (NotificationType) {
        case ReadyForNextStreamDataRequest:
            stream->readyData_.fetch_add(1);
            break;
        case ReadyForNextStreamControlRequest:
            stream->readyControl_.fetch_add(1);
            break;
        // Accepted with no effect; without this case the notification would reach the default
        // branch and be reported as unknown.
        case HardwareStarved:
            break;
        case StreamRequestComplete: {
            auto srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
            if (srb == nullptr || srb->StreamObject != StreamObject) {
                platform::verifier::Fail("srb-wrong-completion", kCaller,
                                         "request does not belong to this stream");
                break;
            }
            // Stream requests are also tracked in the device's outstanding map, hence the device
            // argument. Passing the stream as well lets Complete refuse a block that belongs to a
            // sibling stream.
            Registry::Complete(&stream->device(), stream, srb, Request::Kind::StreamData, kCaller);
            break;
        }
        case SignalMultipleStreamEvents: {
            auto set = va_arg(args, const GUID*);
            ULONG id = va_arg(args, ULONG);
            Registry::SignalMatching(stream->events_, set, id);
            break;
        }
        case SignalStreamEvent:
            Registry::SignalEntry(stream->events_, va_arg(args, PKSEVENT_ENTRY), false, kCaller);
            break;
        case DeleteStreamEvent:
            Registry::SignalEntry(stream->events_, va_arg(args, PKSEVENT_ENTRY), true, kCaller);
            break;
        default:
            platform::verifier::Fail(
                "notification-unknown", kCaller,
                "notification type " + std::to_string(static_cast<int>(NotificationType)));
            break;
    }
}

void Registry::QueryClock(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext)
{
    static const char* kCaller = "StreamClassQueryMasterClockSync";
    if (TimeContext == nullptr) {
        platform::verifier::Fail("master-clock-context", kCaller, "no time context");
        return;
    }
    // This check must come before the cast below, which would otherwise dereference whatever value
    // the minidriver supplied.
    if (!Registry::HasClock(MasterClockHandle)) {
        platform::verifier::Fail("master-clock-unknown", kCaller,
                                 "handle is not a live master clock");
        return;
    }
    // The cast relies on Handle() returning the address of the MasterClock itself.
    auto clock = static_cast<MasterClock*>(MasterClockHandle);
    {
        // The lock ends with this block because StreamTime() takes the same mutex.
        platform::MutexLock lock(clock->mutex_);
        ++clock->queries_;
    }
    // Every function reads the stream time: a master clock has no onboard clock to set.
    TimeContext->Time = static_cast<ULONGLONG>(clock->StreamTime());
    // SystemTime is the raw platform clock, not an offset: for a clock started at 1000 and read at
    // 1500, Time is 500 and SystemTime is 1500.
    TimeContext->SystemTime = static_cast<ULONGLONG>(platform::clock::Now());
}

}  // namespace platform::streamclass

using platform::streamclass::Device;
using platform::streamclass::Registry;
using platform::streamclass::Stream;

VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                   PVOID HwDeviceExtension, ...)
{
    LC_CHECK_DDI(StreamClassDeviceNotification);
    static const char* kCaller = "StreamClassDeviceNotification";
    Device* device = Registry::FindDevice(HwDeviceExtension);
    if (device == nullptr) {
        platform::verifier::Fail("device-unknown", kCaller, "no device has this device extension");
        return;
    }
    // The argument list is opened only once the device is known, so the early return above has no
    // va_end to match.
    va_list args;
    va_start(args, HwDeviceExtension);
    Registry::DeviceNotify(device, NotificationType, HwDeviceExtension, args);
    va_end(args);
}

VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                   PHW_STREAM_OBJECT StreamObject, ...)
{
    LC_CHECK_DDI(StreamClassStreamNotification);
    static const char* kCaller = "StreamClassStreamNotification";
    Stream* stream = Registry::FindStream(StreamObject);
    if (stream == nullptr) {
        platform::verifier::Fail("stream-unknown", kCaller,
                                 "no open stream has this stream object");
        return;
    }
    va_list args;
    va_start(args, StreamObject);
    Registry::StreamNotify(stream, NotificationType, StreamObject, args);
    va_end(args);
}

VOID StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext)
{
    LC_CHECK_DDI(StreamClassQueryMasterClockSync);
    Registry::QueryClock(MasterClockHandle, TimeContext);
}

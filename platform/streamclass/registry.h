// The stand-in's process-wide tables: registered adapters per driver object,
// live devices by device extension, open stream objects, master clocks. The
// StreamClass* entry points receive only the minidriver's pointers and find
// the host-side objects here.
//
// Locking: one mutex guards all tables; it is a leaf (nothing is called out
// while it is held), so it may be taken at any IRQL of the stand-in.
#pragma once

#include <cstdarg>

#include "platform/streamclass/streamclasshost.h"

namespace platform::streamclass {

struct Registry {
    static void AddDevice(PVOID extension, Device* device);
    static void RemoveDevice(PVOID extension);
    static Device* FindDevice(PVOID extension);

    static void AddStream(PHW_STREAM_OBJECT object, Stream* stream);
    static void RemoveStream(PHW_STREAM_OBJECT object);
    static Stream* FindStream(PHW_STREAM_OBJECT object);

    static void AddClock(MasterClock* clock);
    static void RemoveClock(MasterClock* clock);
    static bool HasClock(HANDLE handle);

    // Completion of `srb` announced by the minidriver through a notification
    // of `expected` kind for `device` (and `stream`, for stream requests).
    static void Complete(Device* device, Stream* stream, PHW_STREAM_REQUEST_BLOCK srb,
                         Request::Kind expected, const char* caller);

    // Bodies of the notification entry points (the device or stream found).
    static void DeviceNotify(Device* device, STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type,
                             PVOID extension, va_list args);
    static void StreamNotify(Stream* stream, STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type,
                             PHW_STREAM_OBJECT object, va_list args);
    static void QueryClock(HANDLE clock, PHW_TIME_CONTEXT context);

    // Event signalling: every enabled entry of the set and id, or one entry.
    static void SignalMatching(EventList& events, const GUID* set, ULONG id);
    static void SignalEntry(EventList& events, PKSEVENT_ENTRY entry, bool remove,
                            const char* caller);
};

}  // namespace platform::streamclass

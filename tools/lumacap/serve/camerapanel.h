// The camera side of `lumacap serve`: the running capture pin and every
// request the control panel makes of the driver, each answered as an HTTP
// status and a body (JSON, or the still's PNG). The HTTP layer
// (httpserver.h) only routes to these.
//
// The capture: the pin runs with a frame callback on the host's delivery
// thread, which counts the frame by its outcome and publishes a delivered
// picture to the PictureExchange (a copy, never a wait) before giving the
// buffer back for the next read.
//
// Locking: deviceMutex_ serialises every request of the driver (controls,
// format changes, the still, info, loss checks) and the pin's lifetime;
// the server's threads call in concurrently. statsMutex_ guards the
// counters the frame callback updates; it is a leaf (nothing is called
// while it is held).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "host/host.h"
#include "tools/lumacap/capturewriter.h"
#include "tools/lumacap/serve/pictureexchange.h"
#include "tools/lumacap/session.h"

namespace lumacap::serve {

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

// `message` as {"error": message} plus the extra members `extra` (a JSON
// object's inside, e.g. "\"status\": \"STATUS_X\""; empty for none).
Reply ErrorReply(int status, const std::string& message, const std::string& extra = {});

// What a format request names: the capture's --format, --size, --rate.
struct FormatChoice {
    std::string format;  // "i420", "yuy2", "rgb24" (any case)
    int width = 0;
    int height = 0;
    int rate = 0;  // frames per second; 0: the range's default interval
};

class CameraPanel {
public:
    CameraPanel(Session& session, PictureExchange& exchange);
    // Closes the pin (Stop).
    ~CameraPanel();
    CameraPanel(const CameraPanel&) = delete;
    CameraPanel& operator=(const CameraPanel&) = delete;

    // Opens the capture with `choice` and runs it. 200 with the format
    // object; 422 when the camera does not offer it; 409 when the driver
    // refused it (the previous format, if any, is running again).
    Reply SetFormat(const FormatChoice& choice);
    // POST /api/format's body: {"format": "i420", "width": W, "height": H,
    // "rate": R (optional)}; 400 when it is not that.
    Reply SetFormatFromJson(const std::string& body);

    Reply Info();
    Reply Formats();
    Reply Controls();
    // POST /api/controls's body: {"name": N, "value": V, "flags": "auto" |
    // "manual" | number (optional; default: the flags the control has)}.
    Reply SetControl(const std::string& body);
    // The driver's still picture of the running capture, as PNG.
    Reply Still();
    Reply Stats();

    // The camera dropped off the bus (the device is then told, once).
    bool CheckLost();
    // STOP and close the pin; idempotent.
    void Stop();

    // Delivered pictures so far (all formats).
    uint64_t FramesDelivered() const;

private:
    struct Counters {
        uint64_t frames = 0;  // delivered pictures
        uint64_t noPicture = 0;
        uint64_t badOrCut = 0;
        uint64_t wrongSize = 0;
        uint64_t otherFailures = 0;
        int64_t ksDropCount = 0;
        uint64_t formatChanges = 0;
        std::deque<LONGLONG> times;   // presentation times of the latest pictures
        std::string format = "null";  // the running format as JSON
    };

    // Under deviceMutex_.
    NTSTATUS OpenAndRun(const host::VideoFormat& format, const PictureGeometry& geometry,
                        std::string* error);
    void StopLocked();
    std::string FormatJsonLocked() const;
    // The delivery thread's callback: counts and publishes the frame (the
    // caller gives its buffer back).
    void OnFrame(host::Frame& frame);

    Session& session_;
    PictureExchange& exchange_;

    mutable std::mutex deviceMutex_;
    std::unique_ptr<host::Pin> pin_;
    host::VideoFormat format_;
    PictureGeometry geometry_;  // written before the pin runs, read by OnFrame

    mutable std::mutex statsMutex_;
    Counters counters_;
};

}  // namespace lumacap::serve

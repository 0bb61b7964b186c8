// `lumacap capture --usb-trace FILE`: every request the emulated camera
// received, in order, with its outcome, between markers the tool writes just
// before each request it makes of the driver.
//
//   VENDOR OUT|IN <cmd:2 hex> <index:4 hex> <data hex pairs | ->[ STALL| NO_ANSWER| STATUS=<8 hex>]
//   SET_CONFIGURATION <n>, SET_INTERFACE <interface> <alt>, PIPE_ABORT <ep:2 hex>,
//   PIPE_RESET <ep>, PORT_RESET
//   # PLUG, # SRB_INITIALIZE_DEVICE, # SRB_GET_STREAM_INFO, # SRB_INITIALIZATION_COMPLETE,
//   # SRB_OPEN_STREAM <format> <w>x<h> <interval>, # KSSTATE_<state>, # FRAME <n>,
//   # SRB_CLOSE_STREAM, # SRB_UNINITIALIZE_DEVICE, # UNPLUG
//
// Lowercase hex without 0x. The camera's entries are taken at each marker
// (they happened before the request the marker announces) and at the end.
#pragma once

#include <mutex>
#include <string>

#include "emulator/camera.h"
#include "host/capture.h"
#include "tools/lumacap/outputfile.h"

namespace lumacap {

// One trace line for one of the camera's entries (no newline).
std::string UsbTraceLine(const emulator::TraceEntry& entry);
// Whether a marker of this kind belongs in the trace.
bool UsbTraceMarks(host::MarkerKind kind);

class UsbTrace {
public:
    bool Open(const std::string& path, std::string* error);
    // The marker hook's part: the camera's entries so far (camera may be
    // null before it is plugged), then the marker's line. Any thread.
    void Mark(const host::Marker& marker, emulator::Camera* camera);
    // The camera's last entries; the file is completed and put in place.
    bool Finish(emulator::Camera* camera, std::string* error);
    void Discard();

private:
    void TakeLocked(emulator::Camera* camera);

    std::mutex mutex_;
    OutputFile file_;
    bool failed_ = false;
};

}  // namespace lumacap

// The request trace of `lumacap capture --usb-trace` (see usbtrace.h).
#include "tools/lumacap/usbtrace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumacap {

// Turns the camera's recorded requests into text lines and writes them, interleaved with host
// markers, to an output file. Mark and Finish both go through TakeLocked, which formats each entry
// with UsbTraceLine while the caller holds the mutex, so one batch and its marker stay together. A
// write error is only remembered on the way; Finish then decides whether the file is committed or
// discarded. Open takes no lock, so it has to return before other threads call Mark.
std::string UsbTraceLine(const emulator::TraceEntry& e)
{
    using Kind = emulator::TraceEntry::Kind;
    char head[64];
    switch (e.kind) {
        case Kind::Vendor: {
            const bool in = (e.setup.bmRequestType & 0x80) != 0;
            // Only the low byte of wValue is printed. With bmRequestType 0xC0, wValue 0x0105,
            // wIndex 0x0010 and data 3F A0 the line becomes "VENDOR IN 05 0010 3fa0".
            std::snprintf(head, sizeof head, "VENDOR %s %02x %04x ", in ? "IN" : "OUT",
                          unsigned(e.setup.wValue & 0xFF), unsigned(e.setup.wIndex));
            std::string line = head;
            if (e.data.empty()) {
                line += '-';
            } else {
                static const char kHex[] = "0123456789abcdef";
                for (uint8_t b : e.data) {
                    line += kHex[b >> 4];
                    line += kHex[b & 15];
                }
            }
            // A request that never completed is reported as such whatever its status holds;
            // success adds no suffix.
            if (e.neverCompleted) {
                line += " NO_ANSWER";
            } else if (e.status == usbsim::kUsbdStallPid) {
                line += " STALL";
            } else if (e.status != usbsim::kUsbdSuccess) {
                char status[24];
                std::snprintf(status, sizeof status, " STATUS=%08x", uint32_t(e.status));
                line += status;
            }
            return line;
        }
        case Kind::SetConfiguration:
            std::snprintf(head, sizeof head, "SET_CONFIGURATION %u", unsigned(e.value));
            break;
        case Kind::SetInterface:
            std::snprintf(head, sizeof head, "SET_INTERFACE %u %u", unsigned(e.interfaceNumber),
                          unsigned(e.value));
            break;
        case Kind::PipeAbort:
            std::snprintf(head, sizeof head, "PIPE_ABORT %02x", unsigned(e.value));
            break;
        case Kind::PipeReset:
            std::snprintf(head, sizeof head, "PIPE_RESET %02x", unsigned(e.value));
            break;
        case Kind::PortReset:
            return "PORT_RESET";
    }
    return head;
}

bool UsbTraceMarks(host::MarkerKind kind)
{
    using K = host::MarkerKind;
    switch (kind) {
        case K::Plug:
        case K::InitializeDevice:
        case K::GetStreamInfo:
        case K::InitializationComplete:
        case K::OpenStream:
        case K::SetState:
        case K::Frame:
        case K::CloseStream:
        case K::UninitializeDevice:
        case K::Unplug:
            return true;
        default:
            return false;
    }
}

bool UsbTrace::Open(const std::string& path, std::string* error)
{
    return file_.Open(path, error);
}

void UsbTrace::TakeLocked(emulator::Camera* camera)
{
    // Before the plug there is no camera to ask, but the marker itself must still be written.
    if (camera == nullptr) return;
    for (const emulator::TraceEntry& e : camera->TakeTrace()) {
        const std::string line = UsbTraceLine(e) + "\n";
        // The flag is never cleared here, so one failed write makes Finish reject the whole file.
        if (std::fputs(line.c_str(), file_.Stream()) < 0) failed_ = true;
    }
}

void UsbTrace::Mark(const host::Marker& marker, emulator::Camera* camera)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.Stream() == nullptr) return;
    TakeLocked(camera);
    // Filtering comes after the take, so a marker that is not printed still flushes the entries
    // that preceded it.
    if (!UsbTraceMarks(marker.kind)) return;
    const std::string line = host::MarkerText(marker) + "\n";
    if (std::fputs(line.c_str(), file_.Stream()) < 0) failed_ = true;
}

bool UsbTrace::Finish(emulator::Camera* camera, std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With no open stream there is nothing to complete, which counts as success.
    if (file_.Stream() == nullptr) return true;
    TakeLocked(camera);
    if (failed_ || std::ferror(file_.Stream())) {
        *error = std::string("writing the USB trace failed: ") + std::strerror(errno);
        file_.Discard();
        return false;
    }
    return file_.Commit(error);
}

void UsbTrace::Discard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    file_.Discard();
}

}  // namespace lumacap

// `lumacap capture --dump-raw DIR`: every raw frame handed to the image
// library, in order, exactly as the library receives it (the form `lumacap
// convert` reads), as DIR/frame-NNNN.bin, and DIR/session.json with what a
// replay needs: the format request, whether blanking was in force, the
// control arrays passed with the first frame and every later change, later
// format requests, and for each frame the library's result and the index of
// its picture in the output (null for a frame whose picture was not kept).
//
// The frames are taken through the library facade's tracing hook on the
// driver's frame thread, queued, and written by the command's thread
// (Drain), so the driver never waits for the disk.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/imagelib/imglib.h"

namespace lumacap {

class RawDump {
public:
    // Makes DIR (which must not exist or be empty); false with `error`.
    bool Open(const std::string& dir, std::string* error);

    // The facade's tracing hook; the context is the RawDump.
    static VOID Hook(PVOID context, const ImgLibTraceEvent* event);

    // Calls are recorded only while recording (the capture's own open up to
    // the end of its frames); the first format request after the start is
    // the session's.
    void SetRecording(bool on);

    // Writes the frames queued so far; false with `error` once a write failed.
    bool Drain(std::string* error);

    // The output's picture number `index` is `picture`: it belongs to the
    // next recorded frame whose picture it is.
    void Delivered(const uint8_t* picture, size_t size, size_t index);

    struct Facts {
        std::string bus;     // "high" | "full"
        std::string format;  // "i420" | "yuy2" | "rgb24"
        std::string size;    // "WxH"
    };
    // Drains and writes session.json.
    bool Finish(const Facts& facts, std::string* error);
    size_t FramesRecorded() const;

    // Hash of a picture, as Delivered compares them.
    static uint64_t PictureHash(const uint8_t* data, size_t size);

private:
    using Entry = std::array<LONG, 8>;
    using Controls = std::vector<Entry>;  // 9 + 7 + 20 entries
    struct FrameRecord {
        LONG result = 0;
        uint64_t pictureHash = 0;
        std::optional<size_t> delivered;
    };
    struct Pending {
        size_t number;
        std::vector<uint8_t> raw;
    };
    struct FormatChange {
        size_t frame;
        LibraryFormatRequest request;
    };
    struct ControlChange {
        size_t frame;
        size_t index;  // into the 36 entries
        Entry entry;
    };

    void OnEvent(const ImgLibTraceEvent* e);

    std::string dir_;
    mutable std::mutex mutex_;
    bool recording_ = false;
    std::optional<LibraryFormatRequest> format_;
    bool blank_ = false;
    std::vector<FormatChange> formatChanges_;
    std::optional<Controls> firstControls_;
    Controls lastControls_;
    std::vector<ControlChange> controlChanges_;
    std::vector<FrameRecord> frames_;
    std::deque<Pending> pending_;
    size_t matchCursor_ = 0;
    bool failed_ = false;
    std::string error_;
    // The frame between its entry and return (frame thread).
    bool entered_ = false;
    std::vector<uint8_t> currentRaw_;
};

}  // namespace lumacap

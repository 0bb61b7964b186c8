// How a completed read of the capture pin ended, as `lumacap capture` and
// `lumacap serve` count their drops by cause.
#pragma once

#include <cstddef>

#include "host/host.h"

namespace lumacap {

enum class FrameOutcome {
    Picture,       // success with a whole picture of the open format
    NoPicture,     // STATUS_CANCELLED: the image library made no picture
    BadOrCut,      // success without data
    WrongSize,     // success with data that is not one picture of the format
    OtherFailure,  // another status
};

inline FrameOutcome OutcomeOf(const host::Frame& frame, size_t pictureBytes)
{
    if (frame.status == STATUS_CANCELLED) return FrameOutcome::NoPicture;
    if (frame.status != STATUS_SUCCESS) return FrameOutcome::OtherFailure;
    if (frame.data.empty()) return FrameOutcome::BadOrCut;
    if (frame.data.size() != pictureBytes) return FrameOutcome::WrongSize;
    return FrameOutcome::Picture;
}

}  // namespace lumacap

// The layout of clipforge's motion-JPEG AVI file, and the state an append
// works from.
//
//   0    RIFF size "AVI "
//   12   LIST 480 "hdrl": avih, LIST "strl" (vids: strh, strf, strd),
//                         LIST "strl" (auds: strh, strf)
//   500  LIST size "movi": one "00dc" chunk per frame
//   ...  idx1: one 16-byte entry per frame
//
// Appending a frame puts its chunk where the index was and writes the grown
// index after it; the header fields that count frames and sizes are updated
// in place.
#pragma once

#include <stdint.h>

#include <vector>

#include "clipforge/win32api.h"

namespace clipforge {

inline constexpr char kAviFileName[] = "avi_test_2.avi";

// Everything of a new file before its first frame's bytes (the "00dc" chunk
// header included), with the default layout; the most any layout takes.
constexpr uint32_t kNewFileHeaderBytes = 520;

// What a new file's header says about its pictures. The default is the file
// EncodeAVI makes (320x240 at 734/73 frames per second, with a silent audio
// stream), which callers and stored files rely on; the batch writer can say
// the pictures' true size and rate, and leave the audio stream out.
struct NewFileLayout {
    uint32_t width = 320;
    uint32_t height = 240;
    uint32_t rate = 734;  // frames per second = rate / scale
    uint32_t scale = 73;
    bool audio = true;
    bool IsDefault() const
    {
        return width == 320 && height == 240 && rate == 734 && scale == 73 && audio;
    }
};
constexpr uint32_t kIndexEntryBytes = 16;
constexpr uint32_t kAviifKeyframe = 0x10;

// Fixed positions of the fields an append updates.
constexpr uint64_t kRiffSizeAt = 4;
constexpr uint64_t kHdrlAt = 12;
constexpr uint64_t kAvihTotalFramesAt = 48;
constexpr uint64_t kAvihLastReservedAt = 84;  // the reserved word that also counts frames
constexpr uint64_t kVideoLengthAt = 140;      // video strh dwLength

inline void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetLe32(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The header of a new file with one frame of `frameSize` (the rounded frame
// length): 520 bytes with the default layout. Returns its length.
uint32_t BuildNewFileHeader(uint32_t frameSize, uint8_t out[kNewFileHeaderBytes],
                            const NewFileLayout& layout = {});

// What an append reads from the file, and then keeps up to date as frames
// are added.
struct AviState {
    uint32_t riffSize;
    uint32_t hdrlSize;
    uint32_t moviSize;
    uint32_t totalFrames;
    uint32_t lastReserved;
    uint32_t videoLength;
    uint64_t moviAt;   // hdrlSize + 20
    uint64_t indexAt;  // moviAt + moviSize + 8: where idx1 is, and where the next chunk goes
    std::vector<uint8_t> entries;  // the idx1 chunk's entries
};

// The state of a new file holding one frame of `frameSize`.
AviState NewFileState(uint32_t frameSize, const NewFileLayout& layout = {});

// Reads the RIFF header, the hdrl list header and the movi list header and
// checks that they describe a RIFF "AVI " file with a 'movi' list at hdrl
// size + 20. False on a short read or a failed check.
bool ReadAviHeaders(HANDLE file, AviState* state);

// ReadAviHeaders plus the counters and the whole index, which must be an
// "idx1" chunk right after the movi list, holding at least one entry, a size
// that is a multiple of 16, and lying inside the file.
bool ReadAviState(HANDLE file, AviState* state);

// The state after adding a frame of `frameSize`; false (state unchanged)
// when a size or offset would no longer fit in 32 bits, or a frame counter is
// already at its limit.
bool ApplyAppend(AviState* state, uint32_t frameSize);

// Writes the RIFF size, the two frame counters of avih, the video stream
// length and the movi list size of `state`.
bool WriteCounters(HANDLE file, const AviState& state);

// Writes "idx1", its size and the entries at state.indexAt.
bool WriteIndex(HANDLE file, const AviState& state);

// Writes the "00dc" chunk header of a frame of `frameSize` at `offset`.
bool WriteChunkHeader(HANDLE file, uint64_t offset, uint32_t frameSize);

}  // namespace clipforge

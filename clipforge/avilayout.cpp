// The AVI file layout: the header of a new file, and reading, checking and
// updating an existing one.
#include "clipforge/avilayout.h"

#include <string.h>

#include <new>

#include "clipforge/fileio.h"

namespace clipforge {

namespace {

// Writes little-endian fields and four-character codes one after another,
// and the RIFF chunks around them: StartChunk writes the chunk's code and a
// placeholder size and returns where the chunk starts; EndChunk pads the
// chunk to an even length and writes its real size back.
class FieldWriter {
public:
    explicit FieldWriter(uint8_t* base) : base_(base), p_(base) {}
    FieldWriter& FourCC(const char (&code)[5])
    {
        memcpy(p_, code, 4);
        p_ += 4;
        return *this;
    }
    FieldWriter& U32(uint32_t v)
    {
        PutLe32(p_, v);
        p_ += 4;
        return *this;
    }
    FieldWriter& U16(uint16_t v)
    {
        p_[0] = static_cast<uint8_t>(v);
        p_[1] = static_cast<uint8_t>(v >> 8);
        p_ += 2;
        return *this;
    }
    FieldWriter& Bytes(const void* data, size_t n)
    {
        memcpy(p_, data, n);
        p_ += n;
        return *this;
    }
    FieldWriter& Fill(uint8_t value, size_t n)
    {
        memset(p_, value, n);
        p_ += n;
        return *this;
    }
    size_t Offset() const { return static_cast<size_t>(p_ - base_); }

    size_t StartChunk(const char (&code)[5])
    {
        const size_t start = Offset();
        FourCC(code).U32(0);  // size: written by EndChunk
        return start;
    }
    // A LIST chunk of the given list type.
    size_t StartList(const char (&listType)[5])
    {
        const size_t start = StartChunk("LIST");
        FourCC(listType);
        return start;
    }
    void EndChunk(size_t start)
    {
        if ((Offset() - start) % 2 != 0) Fill(0, 1);
        PatchSize(start, 0);
    }
    // A chunk whose last `bytesWrittenLater` bytes (a frame, the index) are
    // written after this header: its size counts them, and any pad byte is
    // theirs to write.
    void EndChunkWrittenLater(size_t start, uint32_t bytesWrittenLater)
    {
        PatchSize(start, bytesWrittenLater);
    }

private:
    void PatchSize(size_t start, uint32_t extra)
    {
        PutLe32(base_ + start + 4, static_cast<uint32_t>(Offset() - start - 8) + extra);
    }

    uint8_t* base_;
    uint8_t* p_;
};

bool ReadU32At(HANDLE file, uint64_t offset, uint32_t* value)
{
    uint8_t bytes[4];
    if (!ReadAt(file, offset, bytes, 4)) return false;
    *value = GetLe32(bytes);
    return true;
}

bool WriteU32At(HANDLE file, uint64_t offset, uint32_t value)
{
    uint8_t bytes[4];
    PutLe32(bytes, value);
    return WriteAt(file, offset, bytes, 4);
}

constexpr uint64_t kU32Max = 0xFFFFFFFFu;

}  // namespace

// ---------------------------------------------------------------------------
// A new file

uint32_t BuildNewFileHeader(uint32_t frameSize, uint8_t out[kNewFileHeaderBytes],
                            const NewFileLayout& layout)
{
    // The default layout's frame period is the one EncodeAVI has always
    // written, 99455 us (a little off 1e6 * 73 / 734); others are rounded.
    const uint32_t microSecPerFrame =
        layout.IsDefault()
            ? 99455
            : static_cast<uint32_t>((uint64_t{1000000} * layout.scale + layout.rate / 2) /
                                    (layout.rate == 0 ? 1 : layout.rate));
    const uint32_t imageSize = layout.width * layout.height * 3;
    static const char kStrdText[] = "ZEB Systems Corp.";
    FieldWriter w(out);
    const size_t riff = w.StartChunk("RIFF");
    w.FourCC("AVI ");
    const size_t hdrl = w.StartList("hdrl");

    const size_t avih = w.StartChunk("avih");
    w.U32(microSecPerFrame)         // dwMicroSecPerFrame
        .U32(196608)                // dwMaxBytesPerSec
        .U32(0)                     // dwPaddingGranularity
        .U32(0x10010)               // dwFlags: AVIF_HASINDEX | AVIF_WASCAPTUREFILE
        .U32(1)                     // dwTotalFrames
        .U32(0)                     // dwInitialFrames
        .U32(layout.audio ? 2 : 1)  // dwStreams
        .U32(131072)                // dwSuggestedBufferSize
        .U32(layout.width)          // dwWidth
        .U32(layout.height)         // dwHeight
        .U32(layout.scale)          // dwReserved[0]: the video rate's scale
        .U32(layout.rate)           // dwReserved[1]: the video rate
        .U32(0)                     // dwReserved[2]
        .U32(1);                    // dwReserved[3]: counts frames like dwTotalFrames
    w.EndChunk(avih);

    const size_t videoList = w.StartList("strl");
    const size_t videoHeader = w.StartChunk("strh");
    w.FourCC("vids")                                 // fccType
        .FourCC("MJPG")                              // fccHandler
        .U32(0)                                      // dwFlags
        .U16(0)                                      // wPriority
        .U16(0)                                      // wLanguage
        .U32(0)                                      // dwInitialFrames
        .U32(layout.scale)                           // dwScale
        .U32(layout.rate)                            // dwRate: rate / scale frames per second
        .U32(0)                                      // dwStart
        .U32(1)                                      // dwLength
        .U32(131072)                                 // dwSuggestedBufferSize
        .U32(10000)                                  // dwQuality
        .U32(0)                                      // dwSampleSize
        .U16(0)                                      // rcFrame.left
        .U16(0)                                      // rcFrame.top
        .U16(static_cast<uint16_t>(layout.width))    // rcFrame.right
        .U16(static_cast<uint16_t>(layout.height));  // rcFrame.bottom
    w.EndChunk(videoHeader);
    const size_t videoFormat = w.StartChunk("strf");
    w.U32(40)                // biSize
        .U32(layout.width)   // biWidth
        .U32(layout.height)  // biHeight
        .U16(1)              // biPlanes
        .U16(24)             // biBitCount
        .FourCC("MJPG")      // biCompression
        .U32(imageSize)      // biSizeImage
        .U32(0)              // biXPelsPerMeter
        .U32(0)              // biYPelsPerMeter
        .U32(0)              // biClrUsed
        .U32(0);             // biClrImportant
    w.EndChunk(videoFormat);
    const size_t videoData = w.StartChunk("strd");
    w.Bytes(kStrdText, 17).Fill(0x20, 159);  // the text, padded with spaces to 176 bytes
    w.EndChunk(videoData);
    w.EndChunk(videoList);

    if (layout.audio) {
        const size_t audioList = w.StartList("strl");
        const size_t audioHeader = w.StartChunk("strh");
        w.FourCC("auds")  // fccType
            .U32(0)       // fccHandler
            .U32(0)       // dwFlags
            .U16(0)       // wPriority
            .U16(0)       // wLanguage
            .U32(0)       // dwInitialFrames
            .U32(1)       // dwScale
            .U32(22050)   // dwRate
            .U32(0)       // dwStart
            .U32(0)       // dwLength: the audio stream never has data
            .U32(8192)    // dwSuggestedBufferSize
            .U32(10000)   // dwQuality
            .U32(512)     // dwSampleSize
            .U16(0)       // rcFrame.left
            .U16(0)       // rcFrame.top
            .U16(0)       // rcFrame.right
            .U16(0);      // rcFrame.bottom
        w.EndChunk(audioHeader);
        const size_t audioFormat = w.StartChunk("strf");
        w.U16(1)         // wFormatTag: PCM
            .U16(1)      // nChannels
            .U32(22050)  // nSamplesPerSec
            .U32(22050)  // nAvgBytesPerSec
            .U16(1)      // nBlockAlign
            .U16(8)      // wBitsPerSample
            .U16(0)      // cbSize
            .U16(0);     // two bytes of padding, counted in the chunk size
        w.EndChunk(audioFormat);
        w.EndChunk(audioList);
    }
    w.EndChunk(hdrl);

    // The frame's bytes follow this header, then the one-entry index.
    const size_t movi = w.StartList("movi");
    const size_t frame = w.StartChunk("00dc");
    w.EndChunkWrittenLater(frame, frameSize);
    w.EndChunkWrittenLater(movi, frameSize);
    w.EndChunkWrittenLater(riff, frameSize + 8 + kIndexEntryBytes);
    return static_cast<uint32_t>(w.Offset());
}

AviState NewFileState(uint32_t frameSize, const NewFileLayout& layout)
{
    // The sizes are those the header writer computes.
    uint8_t header[kNewFileHeaderBytes];
    BuildNewFileHeader(frameSize, header, layout);
    AviState s;
    s.riffSize = GetLe32(header + kRiffSizeAt);
    s.hdrlSize = GetLe32(header + kHdrlAt + 4);
    s.totalFrames = 1;
    s.lastReserved = 1;
    s.videoLength = 1;
    s.moviAt = uint64_t{s.hdrlSize} + 20;
    s.moviSize = GetLe32(header + s.moviAt + 4);
    s.indexAt = s.moviAt + s.moviSize + 8;
    s.entries.resize(kIndexEntryBytes);
    uint8_t* e = s.entries.data();
    memcpy(e, "00dc", 4);
    PutLe32(e + 4, kAviifKeyframe);
    PutLe32(e + 8, 4);  // offset from the 'movi' code to the chunk
    PutLe32(e + 12, frameSize);
    return s;
}

// ---------------------------------------------------------------------------
// Reading and checking an existing file

bool ReadAviHeaders(HANDLE file, AviState* state)
{
    uint8_t riff[12], hdrl[12], movi[12];
    if (!ReadAt(file, 0, riff, 12)) return false;
    if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "AVI ", 4) != 0) return false;
    if (!ReadAt(file, kHdrlAt, hdrl, 12)) return false;
    state->riffSize = GetLe32(riff + 4);
    state->hdrlSize = GetLe32(hdrl + 4);
    state->moviAt = uint64_t{state->hdrlSize} + 20;
    if (!ReadAt(file, state->moviAt, movi, 12)) return false;
    // The movi list is found from the hdrl size alone; make sure that is
    // where it really is before anything is written relative to it.
    if (memcmp(movi, "LIST", 4) != 0 || memcmp(movi + 8, "movi", 4) != 0) return false;
    state->moviSize = GetLe32(movi + 4);
    state->indexAt = state->moviAt + state->moviSize + 8;
    return true;
}

bool ReadAviState(HANDLE file, AviState* state)
{
    if (!ReadAviHeaders(file, state)) return false;
    if (!ReadU32At(file, kAvihTotalFramesAt, &state->totalFrames) ||
        !ReadU32At(file, kAvihLastReservedAt, &state->lastReserved) ||
        !ReadU32At(file, kVideoLengthAt, &state->videoLength)) {
        return false;
    }
    uint8_t idx1[8];
    if (!ReadAt(file, state->indexAt, idx1, 8)) return false;
    if (memcmp(idx1, "idx1", 4) != 0) return false;
    const uint32_t indexSize = GetLe32(idx1 + 4);
    // The new entry's offset follows from the last old entry, so there must
    // be one; and the entries must really be in the file before that many
    // bytes are allocated for them.
    if (indexSize == 0 || indexSize % kIndexEntryBytes != 0) return false;
    uint64_t fileSize = 0;
    if (!FileSize(file, &fileSize)) return false;
    if (state->indexAt + 8 + indexSize > fileSize) return false;
    try {
        state->entries.resize(indexSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return ReadAt(file, state->indexAt + 8, state->entries.data(), indexSize);
}

// ---------------------------------------------------------------------------
// Updating

bool ApplyAppend(AviState* state, uint32_t frameSize)
{
    const size_t n = state->entries.size();
    if (n < kIndexEntryBytes) return false;
    const uint8_t* last = state->entries.data() + n - kIndexEntryBytes;
    const uint64_t entryOffset = uint64_t{GetLe32(last + 8)} + GetLe32(last + 12) + 8;
    const uint64_t riffSize = uint64_t{state->riffSize} + frameSize + 24;
    const uint64_t moviSize = uint64_t{state->moviSize} + frameSize + 8;
    const uint64_t indexSize = uint64_t{n} + kIndexEntryBytes;
    if (entryOffset > kU32Max || riffSize > kU32Max || moviSize > kU32Max || indexSize > kU32Max) {
        return false;
    }
    // A counter at its limit would wrap to 0 and describe an empty file: the
    // file is full (or damaged), and is left as it is.
    if (state->totalFrames == kU32Max || state->lastReserved == kU32Max ||
        state->videoLength == kU32Max) {
        return false;
    }
    uint8_t entry[kIndexEntryBytes];
    memcpy(entry, "00dc", 4);
    PutLe32(entry + 4, kAviifKeyframe);
    PutLe32(entry + 8, static_cast<uint32_t>(entryOffset));
    PutLe32(entry + 12, frameSize);
    state->entries.insert(state->entries.end(), entry, entry + kIndexEntryBytes);

    state->riffSize = static_cast<uint32_t>(riffSize);
    state->totalFrames += 1;
    state->lastReserved += 1;
    state->videoLength += 1;
    state->moviSize = static_cast<uint32_t>(moviSize);
    state->indexAt = state->moviAt + state->moviSize + 8;
    return true;
}

bool WriteCounters(HANDLE file, const AviState& state)
{
    return WriteU32At(file, kRiffSizeAt, state.riffSize) &&
           WriteU32At(file, kAvihTotalFramesAt, state.totalFrames) &&
           WriteU32At(file, kAvihLastReservedAt, state.lastReserved) &&
           WriteU32At(file, kVideoLengthAt, state.videoLength) &&
           WriteU32At(file, state.moviAt + 4, state.moviSize);
}

bool WriteIndex(HANDLE file, const AviState& state)
{
    uint8_t header[8];
    memcpy(header, "idx1", 4);
    PutLe32(header + 4, static_cast<uint32_t>(state.entries.size()));
    return WriteAt(file, state.indexAt, header, 8) &&
           WriteAt(file, state.indexAt + 8, state.entries.data(),
                   static_cast<DWORD>(state.entries.size()));
}

bool WriteChunkHeader(HANDLE file, uint64_t offset, uint32_t frameSize)
{
    uint8_t header[8];
    memcpy(header, "00dc", 4);
    PutLe32(header + 4, frameSize);
    return WriteAt(file, offset, header, 8);
}

}  // namespace clipforge

// EncodeAVI: one JPEG picture in, one frame added to "avi_test_2.avi".
//
// Order of a call (the results are decided in this order):
//   1. appending: open the AVI file (message box and 1 when it cannot be
//      opened), read and check its headers (3), close it;
//   2. read and scan the JPEG (0 when it cannot be opened, 2 when it is not
//      a frame);
//   3. creating: write the whole new file;
//      appending: reopen, read everything the append needs and check it (3),
//      and only then write: RIFF size, avih counters, video length, movi
//      size, the new chunk where the old index was, the grown index after it.
// A failed or short write gives 4.
#include <string.h>

#include <new>

#include "clipforge/avilayout.h"
#include "clipforge/clipforge.h"
#include "clipforge/fileio.h"
#include "clipforge/jpegframe.h"

namespace clipforge {
namespace {

void ShowOpenFailure(HWND owner)
{
    char text[1025 + 64];
    wsprintfA(text, "%s  %d(Hex= %x)", "Can not open file!!", 0, 0);
    MessageBoxA(owner, text, "Show Value", MB_OK);
}

HANDLE OpenExisting()
{
    return CreateFileA(kAviFileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

int32_t CreateAviFile(HWND owner, const uint8_t* data, const JpegLayout& layout)
{
    FileHandle file(CreateFileA(kAviFileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) {
        ShowOpenFailure(owner);
        return CLIPFORGE_ADDED;
    }
    const uint32_t frameSize = layout.paddedLength;
    uint8_t header[kNewFileHeaderBytes];
    BuildNewFileHeader(frameSize, header);
    const AviState state = NewFileState(frameSize);
    if (!WriteAt(file.Get(), 0, header, kNewFileHeaderBytes) ||
        WriteJpegFrame(file.Get(), kNewFileHeaderBytes, data, layout) != frameSize ||
        !WriteIndex(file.Get(), state)) {
        return CLIPFORGE_WRITE_FAILED;
    }
    return CLIPFORGE_ADDED;
}

int32_t AppendFrame(HWND owner, const uint8_t* data, const JpegLayout& layout)
{
    FileHandle file(OpenExisting());
    if (!file.IsOpen()) {
        ShowOpenFailure(owner);
        return CLIPFORGE_ADDED;
    }
    AviState old;
    if (!ReadAviState(file.Get(), &old)) return CLIPFORGE_AVI_UNREADABLE;
    AviState grown;
    try {
        grown = old;
    } catch (const std::bad_alloc&) {
        return CLIPFORGE_AVI_UNREADABLE;
    }
    const uint32_t frameSize = layout.paddedLength;
    if (!ApplyAppend(&grown, frameSize)) return CLIPFORGE_AVI_UNREADABLE;

    // Every read and check is done; from here on only writes.
    if (!WriteCounters(file.Get(), grown) ||
        !WriteChunkHeader(file.Get(), old.indexAt, frameSize) ||
        WriteJpegFrame(file.Get(), old.indexAt + 8, data, layout) != frameSize ||
        !WriteIndex(file.Get(), grown)) {
        return CLIPFORGE_WRITE_FAILED;
    }
    return CLIPFORGE_ADDED;
}

int32_t Encode(HWND owner, const char* jpegPath, int32_t first)
{
    if (first == 0) {
        FileHandle file(OpenExisting());
        if (!file.IsOpen()) {
            ShowOpenFailure(owner);
            return CLIPFORGE_ADDED;
        }
        AviState headers;
        if (!ReadAviHeaders(file.Get(), &headers)) return CLIPFORGE_AVI_UNREADABLE;
    }

    if (jpegPath == nullptr) return CLIPFORGE_JPEG_NOT_OPENED;
    switch (ReadJpegFile(jpegPath)) {
        case JpegRead::kRead:
            break;
        case JpegRead::kNotOpened:
            return CLIPFORGE_JPEG_NOT_OPENED;
        case JpegRead::kTooLarge:
            return CLIPFORGE_NOT_BASELINE;
    }
    JpegLayout layout;
    if (!ScanJpeg(InputBuffer(), InputLength(), &layout)) return CLIPFORGE_NOT_BASELINE;

    return first != 0 ? CreateAviFile(owner, InputBuffer(), layout)
                      : AppendFrame(owner, InputBuffer(), layout);
}

}  // namespace
}  // namespace clipforge

extern "C" CLIPFORGE_API int32_t EncodeAVI(HWND owner, const char* jpegPath, int32_t first)
{
    try {
        return clipforge::Encode(owner, jpegPath, first);
    } catch (const std::bad_alloc&) {
        // Only the frame's small head buffer can still fail to allocate here;
        // the file is then as the last completed write left it.
        return CLIPFORGE_WRITE_FAILED;
    }
}

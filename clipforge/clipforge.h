// clipforge: adds baseline JPEG pictures, one per call, as the frames of the
// motion-JPEG AVI file "avi_test_2.avi" in the current directory.
//
// A sequence is one call with `first` nonzero, which creates (or overwrites)
// the file with its picture as the only frame, followed by calls with `first`
// zero, each of which appends its picture in place. Calls must not overlap:
// the input buffer and the output file are shared by the whole process.
#pragma once

#include <stdint.h>

#include "clipforge/win32api.h"

#if defined(_WIN32)
#if defined(CLIPFORGE_BUILDING_DLL)
#define CLIPFORGE_API __declspec(dllexport)
#else
#define CLIPFORGE_API
#endif
#else
#define CLIPFORGE_API __attribute__((visibility("default")))
#endif

// Results of EncodeAVI.
//
// 1 also covers an AVI file that could not be opened for appending (or not
// created): a message box was shown then and nothing was added. Callers that
// must tell the two apart compare the file's frame count before and after.
// The JPEG file failed to open; nothing written.
#define CLIPFORGE_JPEG_NOT_OPENED 0
// The frame was added, or the AVI file failed to open (see above).
#define CLIPFORGE_ADDED 1
// The JPEG lacks EOI, or SOF0 or SOS before it; nothing written.
#define CLIPFORGE_NOT_BASELINE 2
// A read of the existing AVI file came back short, or the file is not one
// frames can be appended to (not a RIFF "AVI " file, no 'movi' list where the
// header says, no well-formed 'idx1' chunk after it, or sizes that would
// overflow); the file is left as it was.
#define CLIPFORGE_AVI_UNREADABLE 3
// A write to the AVI file failed or came back short; the frame is not (or not
// completely) added.
#define CLIPFORGE_WRITE_FAILED 4

#ifdef __cplusplus
extern "C" {
#endif

// Adds the JPEG picture at `jpegPath` to "avi_test_2.avi": creates the file
// when `first` is nonzero, appends otherwise. `owner` is the owner window of
// the message box shown when the AVI file cannot be opened or created.
CLIPFORGE_API int32_t EncodeAVI(HWND owner, const char* jpegPath, int32_t first);

#ifdef __cplusplus
}
#endif

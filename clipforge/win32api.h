// The one place clipforge chooses its Win32: the real <windows.h> when built
// for Windows, the project's own subset everywhere else. Every clipforge
// source includes this header instead of either of them.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "platform/win32/win32.h"
#endif

// wsprintfA: Win32's bounded formatter. The caller's buffer has no stated
// size; Win32 never stores more than 1,024 characters plus the terminator,
// and neither does this one.
#include <cstdarg>
#include <cstdio>

#include "platform/win32/win32.h"

namespace {
constexpr int kWsprintfMaxChars = 1024;
}

extern "C" int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...)
{
    if (lpOut == nullptr || lpFmt == nullptr) return 0;
    va_list args;
    va_start(args, lpFmt);
    const int wanted = std::vsnprintf(lpOut, kWsprintfMaxChars + 1, lpFmt, args);
    va_end(args);
    if (wanted < 0) {
        lpOut[0] = '\0';
        return 0;
    }
    return wanted > kWsprintfMaxChars ? kWsprintfMaxChars : wanted;
}

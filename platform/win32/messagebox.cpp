// MessageBoxA without a window system: the box goes to standard error, or to
// the hook a test or tool installed.
#include <cstdio>
#include <mutex>

#include "platform/win32/hooks.h"
#include "platform/win32/win32.h"

namespace {

std::mutex g_hookLock;
platform::win32::MessageBoxHook g_hook;  // guarded by g_hookLock

}  // namespace

namespace platform::win32 {

void SetMessageBoxHook(MessageBoxHook hook)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hook = std::move(hook);
}

}  // namespace platform::win32

extern "C" int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    platform::win32::MessageBoxHook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        hook = g_hook;
    }
    const char* text = lpText != nullptr ? lpText : "";
    // Win32 shows "Error" when no caption is given.
    const char* caption = lpCaption != nullptr ? lpCaption : "Error";
    if (hook) {
        hook(platform::win32::MessageBoxCall{hWnd, text, caption, uType});
    } else {
        std::fprintf(stderr, "[%s] %s\n", caption, text);
        std::fflush(stderr);
    }
    return IDOK;
}

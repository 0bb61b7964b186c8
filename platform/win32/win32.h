// The Win32 user-mode subset that clipforge runs on: files through handles
// (CreateFileA, ReadFile, WriteFile, SetFilePointer, CloseHandle), wsprintfA
// and MessageBoxA. Self-contained on purpose: user-mode code never sees the
// kernel headers, so the base types are declared here again with the widths
// Win32 gives them (DWORD and LONG are 32 bits, BOOL is an int).
//
// Semantics kept from Win32 because callers rely on them:
//  - a handle that failed to open is INVALID_HANDLE_VALUE, not NULL;
//  - ReadFile at or near the end of a file succeeds and reports the shorter
//    count through lpNumberOfBytesRead (0 at the end);
//  - SetFilePointer returns the new low 32 bits of the position, or
//    INVALID_SET_FILE_POINTER when the move fails (a negative position, a
//    bad handle); with lpDistanceToMoveHigh the distance is 64-bit;
//  - a handle only reads or writes as its GENERIC_READ / GENERIC_WRITE
//    access allows.
// Calls may come from any thread; each handle has one file position.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HANDLE;
typedef void* HWND;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef char* LPSTR;
typedef const char* LPCSTR;

// Only their pointers are taken: the subset ignores security descriptors and
// has no overlapped I/O (callers pass NULL).
typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

#define WINAPI
#define WINAPIV

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

// dwDesiredAccess
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

// dwShareMode (accepted, not enforced)
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u

// dwCreationDisposition
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// dwFlagsAndAttributes (accepted, not enforced)
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

// SetFilePointer dwMoveMethod
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// MessageBoxA uType and result
#define MB_OK 0x00000000u
#define IDOK 1

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod);

BOOL WINAPI CloseHandle(HANDLE hObject);

// Formats like Win32's wsprintfA: at most 1,024 characters plus the
// terminator are stored; returns the number of characters stored without it.
int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);

// No window system here: the box is written to standard error as
// "[caption] text" unless a capture hook is installed (platform/win32/hooks.h).
// Returns IDOK as if the user pressed OK.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

#ifdef __cplusplus
}
#endif

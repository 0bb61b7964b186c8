// The Windows kernel headers of the real build, included in one place and in
// the order they need, with the few repairs mingw-w64's copies need for
// kernel-mode C++. Every header under winbuild/platform/ includes this file
// instead of the stand-in it shadows; nothing else of winbuild/ is seen by
// driver code.
#pragma once

// mingw-w64's intrin-impl.h (pulled in by wdm.h through intrin.h) already
// defines InterlockedBitTestAndSet/Reset, and wdm.h then defines them a
// second time as static inline functions, which C++ refuses. Marking the
// intrinsic versions as present keeps wdm.h's own definitions only.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// The stand-in's WCHAR is char16_t (the Linux wchar_t is 32 bits), so driver
// code writes its wide literals as u"...". The Windows WCHAR is a 16-bit
// wchar_t of the same representation; spelling wchar_t as char16_t while the
// real headers are read gives WCHAR, PWSTR and UNICODE_STRING.Buffer the
// type of those literals. Only extern "C" names cross the kernel boundary, so
// nothing depends on the C++ spelling of the type.
#define wchar_t char16_t

#include <ntddk.h>
#include <windef.h>

// mingw-w64's ntddk.h names the AVX state bit by its older name only, with
// a mask written in a literal suffix only MSVC reads.
#ifndef XSTATE_MASK_AVX
#define XSTATE_MASK_AVX (1ULL << XSTATE_GSSE)
#endif

// PAGED_CODE() is wdm.h's own: the IRQL check of checked builds, nothing in
// free builds (the stand-in's verifier makes the same check in every build).

// ksmedia.h uses TCHAR in one user-mode record (KSPROPERTY_EXTXPORT_S); the
// kernel headers never define it. The driver does not use that record; the
// ANSI meaning keeps its layout what a non-Unicode build gives.
typedef CHAR TCHAR;

// windef.h keeps the 16-bit pointer qualifiers as empty macros; they would
// swallow ordinary identifiers named far and near.
#undef far
#undef near

#include <ks.h>
#include <ksmedia.h>

// mingw-w64's strmini.h declares StreamClassDeviceNotification with six fixed
// parameters; stream.sys exports it as a __cdecl function whose arguments
// after HwDeviceExtension depend on the notification type (a device request
// completion passes only the request block). The header's declaration is
// moved aside and the variadic one declared below.
// Like usbdlib.h, strmini.h has no extern "C" block of its own.
#define StreamClassDeviceNotification StreamClassDeviceNotification_FixedArguments
extern "C" {
#include <strmini.h>
}
#undef StreamClassDeviceNotification
extern "C" VOID __cdecl StreamClassDeviceNotification(
    STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);

#include <usb.h>
// mingw-w64's usbdlib.h has no extern "C" block: C++ would look for mangled
// names that USBD.SYS does not export.
extern "C" {
#include <usbdlib.h>
}
#include <usbioctl.h>

// Acquire loads of shared words (wdm.h of current kits; mingw-w64's copy
// predates them). An aligned load on x86-64 already has acquire ordering;
// the compiler barrier keeps later accesses after it.
#ifndef ReadAcquire
inline LONG ReadAcquire(LONG const volatile* Source)
{
    LONG value = *Source;
    __atomic_signal_fence(__ATOMIC_ACQUIRE);
    return value;
}
inline PVOID ReadPointerAcquire(PVOID const volatile* Source)
{
    PVOID value = *Source;
    __atomic_signal_fence(__ATOMIC_ACQUIRE);
    return value;
}
inline VOID WriteRelease(LONG volatile* Destination, LONG Value)
{
    __atomic_signal_fence(__ATOMIC_RELEASE);
    *Destination = Value;
}
#endif

// DirectShow's media subtypes of the capture formats. The kernel headers
// carry only the KS names; these are the public values (the FOURCC-based
// subtypes and the RGB24 subtype).
inline constexpr GUID MEDIASUBTYPE_I420 = {
    0x30323449, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_YUY2 = {
    0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_RGB24 = {
    0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

// USBD_CreateConfigurationRequestEx's request is the stack's allocation, not
// the driver's: it is given back with ExFreePool, which is
// ExFreePoolWithTag(P, 0) (a zero tag is not checked). The stand-in allocates
// it under a tag of its own and names that tag USBD_REQUEST_POOL_TAG.
#define USBD_REQUEST_POOL_TAG 0

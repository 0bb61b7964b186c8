// The kernel handle table of the stand-in. Registry keys, files and thread
// objects all hand out HANDLEs from here, so that one ZwClose closes any of
// them and a handle of the wrong kind is refused instead of misread.
#pragma once

#include "platform/kernel/ntbase.h"

namespace platform::handles {

// Object kinds; a lookup names the kind it expects.
enum class Kind { Key, File, Thread, Other };

using CloseFn = void (*)(void* object);

// Registers `object` and returns a new handle for it. `close` is called once,
// from ZwClose, when the handle is closed.
HANDLE Create(Kind kind, void* object, CloseFn close);

// The object behind `handle` if it is open and of `kind`; nullptr otherwise.
void* Lookup(HANDLE handle, Kind kind);

// Number of handles currently open (tests check for handle leaks).
size_t OpenCount();

}  // namespace platform::handles

// Closes any handle of the table. STATUS_INVALID_HANDLE for one not open.
NTSTATUS ZwClose(HANDLE Handle);

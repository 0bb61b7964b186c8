// Where DbgPrint output goes. Every DbgPrint call appends its text to one
// process-wide buffer while capture is on, so a test can assert on what the
// driver printed. Echo to standard error is off by default (tests stay quiet)
// and on when LUMACAP_DBGPRINT=1 is set in the environment.
#pragma once

#include <string>
#include <vector>

namespace platform::debug {

// Starts (true) or stops (false) recording DbgPrint output. Off by default.
void Capture(bool on);

// The recorded output split into lines (a trailing partial line is included).
std::vector<std::string> Lines();

// The recorded output as one text.
std::string Text();

// Drops everything recorded so far.
void Clear();

// Copies every DbgPrint text to standard error as well.
void SetEcho(bool on);

}  // namespace platform::debug

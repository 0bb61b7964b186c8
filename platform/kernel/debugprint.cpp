// DbgPrint and its capture buffer.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kernel/debugsink.h"
#include "platform/kernel/ntbase.h"

namespace {

// The public calls hold the mutex for the whole of their work on the sink, so texts printed by
// several threads at once are appended one after another and never mixed.
struct Sink {
    std::mutex mutex;  // protects every field below
    bool capture = false;
    bool echo = false;
    std::string text;
    Sink()
    {
        // Read once, when the sink is first used. Only the exact value "1" turns echo on; SetEcho
        // can still change it later.
        const char* env = std::getenv("LUMACAP_DBGPRINT");
        echo = env != nullptr && std::strcmp(env, "1") == 0;
    }
};

Sink& TheSink()
{
    static Sink* sink = new Sink;  // never destroyed: DbgPrint may run during exit
    return *sink;
}

}  // namespace

ULONG DbgPrint(PCSTR Format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, Format);
    // The result is negative on a formatting error, and otherwise the full length even when the
    // text was cut: a 1500-character text returns 1500 but leaves 1023 characters and the
    // terminator.
    int n = std::vsnprintf(buffer, sizeof buffer, Format, args);
    va_end(args);
    if (n < 0) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    // Longer texts are cut at the buffer, as the kernel cuts its debug output.
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    if (sink.capture) sink.text.append(buffer);
    if (sink.echo) std::fputs(buffer, stderr);
    return static_cast<ULONG>(STATUS_SUCCESS);
}

namespace platform::debug {

void Capture(bool on)
{
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    sink.capture = on;
}

std::vector<std::string> Lines()
{
    // Works on a copy, so the lock is not held while splitting.
    std::string text = Text();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        // An empty line is kept: "a\n\nb" gives "a", "" and "b", while a final newline adds no
        // extra entry.
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string Text()
{
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    return sink.text;
}

void Clear()
{
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    sink.text.clear();
}

void SetEcho(bool on)
{
    Sink& sink = TheSink();
    std::lock_guard lock(sink.mutex);
    sink.echo = on;
}

}  // namespace platform::debug

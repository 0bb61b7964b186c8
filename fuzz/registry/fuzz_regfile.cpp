// Fuzzes the `.reg` reader. Whatever it accepts must save, and the saved
// text must load back into a store that saves to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;  // real installation files are a few KiB
    namespace reg = platform::registry;
    reg::Clear();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    reg::Result loaded = reg::LoadRegText(input);
    if (!loaded) {
        if (loaded.message.empty()) std::abort();
        return 0;
    }
    std::string first;
    // A name with a line break or broken UTF-16 cannot be written; that is
    // the one accepted input a save may refuse.
    if (!reg::SaveRegText(first)) return 0;
    reg::Clear();
    if (!reg::LoadRegText(first)) std::abort();
    std::string second;
    if (!reg::SaveRegText(second) || second != first) std::abort();
    return 0;
}

// `lumacap version`: the tool's version, as the build gives it (LUMACAP_VERSION).
#include <cstdio>

#include "tools/lumacap/command.h"

namespace lumacap {
namespace {

CommandRunner SetupVersion(CLI::App& sub)
{
    return [] {
        std::printf("lumacap %s\n", LUMACAP_VERSION);
        return kExitOk;
    };
}

LUMACAP_COMMAND(versionCommand, "version", "Print the tool's version", SetupVersion);

}  // namespace
}  // namespace lumacap

// `lumacap version`: the tool's version and what it was built with.
#include <cstdio>

#include "tools/lumacap/command.h"

namespace lumacap {
namespace {

CommandRunner SetupVersion(CLI::App& sub)
{
    return [] {
        std::printf("lumacap 0.1.0\n");
        return kExitOk;
    };
}

LUMACAP_COMMAND(versionCommand, "version", "Print the tool's version", SetupVersion);

}  // namespace
}  // namespace lumacap

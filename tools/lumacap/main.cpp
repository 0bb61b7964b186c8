// lumacap: the user's program over the emulated camera, the driver and the
// image library. Data goes to standard output only when a command is asked
// for it; messages go to standard error. Exit status: 0 ok, 1 failure,
// 2 usage error, 3 the camera dropped off the bus.
//
// The global options (emulated camera, registry state) belong to the top
// level; every subcommand lets the options it does not know fall through to
// it, so they are accepted before or after the command's name.
#include <cstdio>
#include <map>
#include <string>

#include "tools/lumacap/command.h"
#include "tools/lumacap/session.h"

namespace lumacap {

std::vector<CommandInfo>& CommandTable()
{
    static std::vector<CommandInfo> table;
    return table;
}

}  // namespace lumacap

int main(int argc, char** argv)
{
    using namespace lumacap;
    CLI::App app{"lumacap: capture and convert pictures from the camera"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "lumacap " LUMACAP_VERSION);
    AddGlobalOptions(app, Globals());
    app.fallthrough();
    app.footer(FaultPlanHelp());
    const std::string subFooter = std::string("Global options (before or after the command): ") +
                                  "--bus, --scene, --image, --light, --cast, --seed, --faults, " +
                                  "--press-button-at, --state, --no-state; see lumacap --help.";

    std::map<CLI::App*, CommandRunner> runners;
    for (const CommandInfo& info : CommandTable()) {
        CLI::App* sub = app.add_subcommand(info.name, info.description);
        sub->footer(subFooter);
        runners[sub] = info.setup(*sub);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);  // prints help, exit 0
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);  // prints the parser's message
        return kExitUsage;
    }

    for (auto& [sub, run] : runners) {
        if (sub->parsed()) {
            try {
                return run();
            } catch (const DeviceLostError& e) {
                std::fprintf(stderr, "lumacap %s: %s\n", sub->get_name().c_str(), e.what());
                return kExitDeviceLost;
            } catch (const UsageError& e) {
                std::fprintf(stderr, "lumacap %s: %s\n", sub->get_name().c_str(), e.what());
                std::fprintf(stderr, "Run with --help for more information.\n");
                return kExitUsage;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "lumacap %s: %s\n", sub->get_name().c_str(), e.what());
                return kExitFailure;
            }
        }
    }
    return kExitUsage;
}

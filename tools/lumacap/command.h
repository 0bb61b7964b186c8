// Subcommand registration for the lumacap tool. Each subcommand lives in its
// own cmd_<name>.cpp and registers itself with a static LUMACAP_COMMAND, so
// adding a command never touches main.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumacap {

// Exit statuses of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Thrown by a subcommand's runner for arguments the parser could not judge
// (a malformed --size, say); main prints the message and exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command's setup adds its options to `sub` and returns the function that
// runs it once the command line has been parsed.
using CommandRunner = std::function<int()>;
using CommandSetup = CommandRunner (*)(CLI::App& sub);

struct CommandInfo {
    const char* name;
    const char* description;
    CommandSetup setup;
};

std::vector<CommandInfo>& CommandTable();

struct CommandRegistration {
    CommandRegistration(const char* name, const char* description, CommandSetup setup)
    {
        CommandTable().push_back({name, description, setup});
    }
};

// For integer options: plain decimal digits with an optional leading '-',
// nothing else (no spaces, no '+', nothing after), so that a mistyped value
// is refused instead of read as something else.
inline CLI::Validator StrictInteger()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
            if (i == text.size()) return "'" + text + "' is not an integer";
            for (; i < text.size(); ++i) {
                if (text[i] < '0' || text[i] > '9') return "'" + text + "' is not an integer";
            }
            return {};
        },
        "INTEGER", "StrictInteger");
}

#define LUMACAP_COMMAND(var, name, description, setup) \
    static ::lumacap::CommandRegistration var(name, description, setup)

}  // namespace lumacap

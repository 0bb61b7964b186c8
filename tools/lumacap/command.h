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

#define LUMACAP_COMMAND(var, name, description, setup) \
    static ::lumacap::CommandRegistration var(name, description, setup)

}  // namespace lumacap

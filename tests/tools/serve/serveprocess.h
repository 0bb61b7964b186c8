// `lumacap serve` as the tests run it: the built binary in a process of its
// own, on a port the system picks (--port 0, so parallel tests never meet),
// with the platform clock fast and a private HOME; the address is read from
// the line it prints on standard error. Stop() sends SIGINT, as Ctrl-C does.
#pragma once

// clang-format off
#include <httplib.h>
// <arpa/nameser.h>, which httplib pulls in, names a resolver opcode DELETE;
// the platform headers use that name for the access right.
#undef DELETE
// clang-format on

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/lumacap/toolrun.h"

namespace servetest {

using nlohmann::json;
using tooltest::TempDir;

class ServeProcess {
public:
    // Starts `lumacap serve --port 0` with `arguments` (one word each) and
    // waits for its address line. Started() is false (and Log() says why)
    // when the process ended first.
    ServeProcess(const std::vector<std::string>& arguments, const TempDir& home)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        std::vector<std::string> words = {LUMACAP_BINARY, "serve", "--port", "0"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        const std::string state = "XDG_STATE_HOME=" + (home.path() / "state").string();
        const std::string homeVar = "HOME=" + home.path().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeFds[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            ::setenv("LUMACAP_CLOCK_SPEED", tooltest::kToolClockSpeed, 1);
            // Under ThreadSanitizer: cpp-httplib is not instrumented.
            const char* tsan = std::getenv("TSAN_OPTIONS");
            const std::string options = std::string(tsan != nullptr ? tsan : "") +
                                        " suppressions=" LUMACAP_SERVE_TSAN_SUPPRESSIONS;
            ::setenv("TSAN_OPTIONS", options.c_str(), 1);
            ::putenv(const_cast<char*>(state.c_str()));
            ::putenv(const_cast<char*>(homeVar.c_str()));
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        err_ = pipeFds[0];
        // The address line; everything before it is kept for Log().
        for (;;) {
            const std::string line = ReadLine();
            if (line.empty() && eof_) break;
            const size_t at = line.find("http://");
            if (at != std::string::npos) {
                const size_t colon = line.find(':', at + 7);
                host_ = line.substr(at + 7, colon - at - 7);
                port_ = std::atoi(line.c_str() + colon + 1);
                break;
            }
        }
    }
    ~ServeProcess()
    {
        if (pid_ > 0 && status_ == kRunning) Stop();
        if (err_ >= 0) ::close(err_);
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool Started() const { return port_ > 0; }
    int Port() const { return port_; }
    const std::string& Host() const { return host_; }
    // What the process wrote on standard error so far.
    const std::string& Log() const { return log_; }

    std::unique_ptr<httplib::Client> Client() const
    {
        auto c = std::make_unique<httplib::Client>(host_, port_);
        c->set_read_timeout(60, 0);  // a loaded machine's sanitizer build is slow
        return c;
    }

    // SIGINT, then the exit status (-1 for a death by signal); the rest of
    // standard error is read into Log().
    int Stop()
    {
        if (status_ == kRunning) ::kill(pid_, SIGINT);
        return Wait();
    }
    // Waits for the process to end by itself.
    int Wait()
    {
        if (status_ != kRunning) return status_;
        while (!(ReadLine().empty() && eof_)) {
        }
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_;
    }

private:
    static constexpr int kRunning = -1000;

    // One line of standard error (without its newline), also added to log_.
    std::string ReadLine()
    {
        std::string line;
        char c = 0;
        while (!eof_) {
            const ssize_t n = ::read(err_, &c, 1);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            log_ += c;
            if (c == '\n') break;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    bool eof_ = false;
    int status_ = kRunning;
    std::string host_;
    int port_ = 0;
    std::string log_;
};

}  // namespace servetest

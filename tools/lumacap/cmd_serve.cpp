// `lumacap serve [--port N] [--bind ADDRESS]`: the camera in a browser. The
// device is started through the driver as `capture` starts it and the
// capture pin runs; a local HTTP server (serve/httpserver.h) offers the
// live motion-JPEG stream, a JSON API over the driver's controls, formats,
// still picture and statistics, and the control panel page built from
// web/. Only the loopback address is served unless another is asked for,
// and then with a warning: whoever reaches the address can watch the camera
// and change its settings.
//
// The run: arguments checked; the session opened; the first format opened
// and RUN; the server bound (the address is printed on standard error,
// with the port the system chose for --port 0); then it serves until
// Ctrl-C (or SIGTERM) or the camera's loss; the server stops (every stream
// ends), the pin is stopped and closed and the session closed, which saves
// the registry state as every device command does.
//
// Exit status: 0 stopped by Ctrl-C / SIGTERM; 1 failure (the server could
// not listen, the driver refused the format); 2 usage (also a format the
// camera does not offer); 3 the camera dropped off the bus.
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tools/lumacap/command.h"
#include "tools/lumacap/serve/camerapanel.h"
#include "tools/lumacap/serve/httpserver.h"
#include "tools/lumacap/serve/pictureexchange.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

// Set by SIGINT / SIGTERM, which may arrive on any of the server's threads:
// a lock-free atomic, not a plain sig_atomic_t, so the main thread's read is
// ordered with the handler's write.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void OnStopSignal(int)
{
    g_stop = true;
}

struct ServeOptions {
    int port = 8080;
    std::string bind = "127.0.0.1";
    std::string format = "i420";
    std::string size = "640x480";
    int rate = 0;
};

bool IsLoopback(const std::string& address)
{
    if (address == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;  // 127.0.0.0/8
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string Url(const std::string& address, int port)
{
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

int Serve(const ServeOptions& o)
{
    serve::FormatChoice first;
    first.format = o.format;
    first.rate = o.rate;
    unsigned w = 0, h = 0;
    char x = 0, extra = 0;
    if (std::sscanf(o.size.c_str(), "%u%c%u%c", &w, &x, &h, &extra) != 3 || x != 'x' || w == 0 ||
        h == 0 || w > 10000 || h > 10000)
        throw UsageError("--size must be WIDTHxHEIGHT, e.g. 640x480, not '" + o.size + "'");
    first.width = int(w);
    first.height = int(h);
    if (o.rate < 0 || o.rate > 1000)
        throw UsageError("--rate must be from 1 to 1000 frames per second");
    const bool loopback = IsLoopback(o.bind);

    g_stop = false;
    signal(SIGINT, OnStopSignal);
    signal(SIGTERM, OnStopSignal);

    Session session;
    session.Open(Globals());
    int status = kExitOk;
    uint64_t encoded = 0;
    {
        serve::PictureExchange exchange;
        serve::CameraPanel panel(session, exchange);
        const serve::Reply started = panel.SetFormat(first);
        if (started.status != 200) {
            std::fprintf(stderr, "lumacap serve: %s", started.body.c_str());
            if (started.status == 422 || started.status == 400) {
                panel.Stop();
                session.Close(kExitUsage);
                throw UsageError("--format " + o.format + " --size " + o.size +
                                 (o.rate ? " --rate " + std::to_string(o.rate) : "") +
                                 ": not offered (lumacap formats lists the formats)");
            }
            panel.Stop();
            return session.Close(started.status == 503 ? kExitDeviceLost : kExitFailure);
        }

        serve::HttpServer server(panel, exchange);
        std::string error;
        const int port = server.Start(o.bind, o.port, &error);
        if (port < 0) {
            std::fprintf(stderr, "lumacap serve: %s\n", error.c_str());
            panel.Stop();
            return session.Close(kExitFailure);
        }
        if (!loopback)
            std::fprintf(stderr,
                         "lumacap serve: warning: %s is not a loopback address: whoever can reach "
                         "it can watch the camera and change its settings\n",
                         o.bind.c_str());
        std::fprintf(stderr, "lumacap serve: %s (Ctrl-C to stop)\n", Url(o.bind, port).c_str());
        std::fflush(stderr);

        while (!g_stop) {
            if (panel.CheckLost()) {
                status = kExitDeviceLost;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        server.Stop();
        panel.Stop();
        encoded = exchange.Counters().encoded;
        std::fprintf(stderr,
                     "lumacap serve: stopped; %" PRIu64 " pictures delivered, %" PRIu64
                     " encoded for viewers\n",
                     panel.FramesDelivered(), encoded);
    }
    const int closed = session.Close(status);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    return closed;
}

CommandRunner SetupServe(CLI::App& sub)
{
    auto o = std::make_shared<ServeOptions>();
    sub.add_option("--port", o->port, "TCP port to listen on; 0 lets the system pick a free one")
        ->check(StrictInteger())
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    sub.add_option("--bind", o->bind,
                   "address to listen on; anything but a loopback address lets others on the "
                   "network watch and control the camera")
        ->capture_default_str();
    sub.add_option("--format", o->format, "first picture format: i420, yuy2 or rgb24")
        ->check(CLI::IsMember({"i420", "yuy2", "rgb24"}))
        ->capture_default_str();
    sub.add_option("--size", o->size, "first picture size WxH (lumacap formats lists them)")
        ->capture_default_str();
    sub.add_option("--rate", o->rate, "first frame rate (default: the format's own)")
        ->check(StrictInteger());
    sub.footer(
        "Serves the live picture, a control panel page and a JSON API (GET /api/info, "
        "/api/formats, /api/controls, /api/stats; POST /api/controls, /api/format, /api/still) "
        "until Ctrl-C. Exit status: 0 stopped by Ctrl-C; 1 failure; 2 usage; 3 the camera "
        "dropped off the bus.");
    return [o] { return Serve(*o); };
}

LUMACAP_COMMAND(
    serveCommand, "serve",
    "Serve the live picture and a control panel to a browser (loopback only by default)",
    SetupServe);

}  // namespace
}  // namespace lumacap

// `lumacap serve`'s HTTP side, on cpp-httplib: the page, the motion-JPEG
// stream and the JSON API, each route a thin call into CameraPanel or the
// PictureExchange.
//
//   GET  /                  the control panel page (web/, built in)
//   GET  /stream            multipart/x-mixed-replace of JPEG pictures
//   GET  /api/info          as `lumacap info --json`
//   GET  /api/formats       as `lumacap formats --json`
//   GET  /api/controls      as `lumacap controls --json`
//   POST /api/controls      {"name", "value", "flags"?}: sets one control
//   POST /api/format        {"format", "width", "height", "rate"?}: reopens the pin
//   POST /api/still         the still picture as PNG
//   GET  /api/stats         frames, fps, drops by cause, the stream's counters
//
// Every error is a 4xx/5xx with {"error": ...}; request bodies above
// kMaxBody bytes are refused with 413 before they are read whole.
//
// Threads: the server's own pool (listening, one worker per connection);
// each stream viewer holds a worker for as long as it watches, so viewers
// are limited to kMaxViewers and the pool is larger than that.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace lumacap::serve {

class CameraPanel;
class PictureExchange;

constexpr size_t kMaxBody = 64 * 1024;
constexpr int kMaxViewers = 8;

class HttpServer {
public:
    HttpServer(CameraPanel& panel, PictureExchange& exchange);
    // Stop()s.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds to `address`:`port` (0: a free port the system picks) and starts
    // serving on a thread of its own. The port bound; -1 with `error` set.
    int Start(const std::string& address, int port, std::string* error);
    // Ends every stream, stops listening and waits for the workers. Idempotent.
    void Stop();

private:
    void Routes();

    CameraPanel& panel_;
    PictureExchange& exchange_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace lumacap::serve

// The routes of `lumacap serve` on cpp-httplib (see httpserver.h).
#include "tools/lumacap/serve/httpserver.h"

// clang-format off
#include <httplib.h>
// <arpa/nameser.h>, which httplib pulls in, names a resolver opcode DELETE;
// the platform headers below use that name for the access right.
#undef DELETE
// clang-format on

#include <chrono>
#include <cstring>

#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/serve/camerapanel.h"
#include "tools/lumacap/serve/pictureexchange.h"
#include "tools/lumacap/serve/webassets.h"

namespace lumacap::serve {
namespace {

// Workers: every viewer holds one, and a browser keeps a few connections
// open besides.
constexpr size_t kWorkers = kMaxViewers + 16;
constexpr char kBoundary[] = "lumacapframe";
// How long a viewer waits for a picture before it looks at the server's
// state again.
constexpr std::chrono::milliseconds kViewerPoll{250};

// API replies pass through here, so status, body and type come straight from the Reply. no-store
// keeps a browser from showing camera state that has since changed.
void Send(httplib::Response& res, const Reply& reply)
{
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply.body, reply.contentType.c_str());
}

}  // namespace

HttpServer::HttpServer(CameraPanel& panel, PictureExchange& exchange)
    : panel_(panel), exchange_(exchange)
{
}

HttpServer::~HttpServer()
{
    Stop();
}

// Registers the handlers on server_, which Start must have created and not yet set listening. Most
// handlers capture this, so the panel and the exchange must outlive the server.
void HttpServer::Routes()
{
    httplib::Server& s = *server_;
    for (size_t i = 0; i < kWebAssetCount; ++i) {
        const WebAsset& asset = kWebAssets[i];
        // The captured reference is to the table entry itself, and kWebAssets lasts as long as the
        // program, so the handler may run long after this loop.
        auto handler = [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                            asset.contentType);
        };
        s.Get(asset.path, handler);
        // The page answers under two paths, / and /index.html.
        if (std::strcmp(asset.path, "/index.html") == 0) s.Get("/", handler);
    }

    s.Get("/api/info",
          [this](const httplib::Request&, httplib::Response& res) { Send(res, panel_.Info()); });
    s.Get("/api/formats",
          [this](const httplib::Request&, httplib::Response& res) { Send(res, panel_.Formats()); });
    s.Get("/api/controls", [this](const httplib::Request&, httplib::Response& res) {
        Send(res, panel_.Controls());
    });
    // The body is handed on unparsed; whatever SetControl makes of it comes back as the Reply's
    // status and body.
    s.Post("/api/controls", [this](const httplib::Request& req, httplib::Response& res) {
        Send(res, panel_.SetControl(req.body));
    });
    s.Post("/api/format", [this](const httplib::Request& req, httplib::Response& res) {
        Send(res, panel_.SetFormatFromJson(req.body));
    });
    s.Post("/api/still", [this](const httplib::Request&, httplib::Response& res) {
        Reply reply = panel_.Still();
        // Only a picture is offered as a download. An error reply goes out without the header, so
        // its JSON is not saved as still.png.
        if (reply.status == 200)
            res.set_header("Content-Disposition", "attachment; filename=\"still.png\"");
        Send(res, reply);
    });
    s.Get("/api/stats",
          [this](const httplib::Request&, httplib::Response& res) { Send(res, panel_.Stats()); });

    // The stream: a part per JPEG, the next boundary written right after the
    // picture so that a browser shows it without waiting for the next one.
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
        // A viewer keeps its worker until it leaves, so with 8 counted the next is refused before
        // it is counted itself.
        if (exchange_.Counters().viewers >= kMaxViewers) {
            Send(res,
                 ErrorReply(503, "too many viewers (at most " + std::to_string(kMaxViewers) + ")"));
            return;
        }
        // The provider is stored as a copyable function and Viewer cannot be copied, hence the
        // shared pointer. The viewer stays counted until the response drops the provider, however
        // the stream ends.
        auto viewer = std::make_shared<PictureExchange::Viewer>(exchange_);
        // Sequences start at 1, so 0 lets the first available JPEG through.
        auto last = std::make_shared<uint64_t>(0);
        res.set_header("Cache-Control", "no-store");
        // Without a length, httplib calls the provider repeatedly until it returns false or calls
        // done(). Each call sends at most one picture.
        res.set_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
            [this, viewer, last](size_t offset, httplib::DataSink& sink) {
                const std::string boundary = std::string("--") + kBoundary + "\r\n";
                // offset counts the bytes already written. The opening boundary line is 16 bytes,
                // so a first call that times out leaves offset at 16 and the line is not sent
                // twice.
                if (offset == 0 && !sink.write(boundary.data(), boundary.size())) return false;
                std::shared_ptr<const EncodedPicture> picture =
                    exchange_.WaitNewer(*last, kViewerPoll);
                // WaitNewer gives nullptr for a time-out and for the shutdown alike; this test
                // tells them apart.
                if (exchange_.ShutDown()) {
                    sink.done();
                    return true;
                }
                // Timed out: returning true keeps the connection, and the next call waits again.
                if (picture == nullptr) return true;
                const std::string head = "Content-Type: image/jpeg\r\nContent-Length: " +
                                         std::to_string(picture->jpeg.size()) +
                                         "\r\nX-Sequence: " + std::to_string(picture->sequence) +
                                         "\r\n\r\n";
                const std::string tail = "\r\n" + boundary;
                if (!sink.write(head.data(), head.size()) ||
                    !sink.write(reinterpret_cast<const char*>(picture->jpeg.data()),
                                picture->jpeg.size()) ||
                    !sink.write(tail.data(), tail.size()))
                    return false;  // the viewer went away or stopped reading
                *last = picture->sequence;
                return true;
            });
    });

    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A handler that already wrote its own error body keeps it; only bare httplib errors get a
        // message here.
        if (!res.body.empty()) return;
        std::string message;
        switch (res.status) {
            case 404:
                message = "no such resource: " + req.method + " " + req.path;
                break;
            case 413:
                message = "the request body is larger than " + std::to_string(kMaxBody) + " bytes";
                break;
            default:
                message = "the request failed with HTTP status " + std::to_string(res.status);
        }
        res.set_content("{\"error\": " + JsonString(message) + "}\n", "application/json");
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
            std::string what = "internal error";
            try {
                // Rethrowing is the only way to reach the text of an exception_ptr. A null pointer
                // or a type outside std::exception leaves plain "internal error".
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& x) {
                what += std::string(": ") + x.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content("{\"error\": " + JsonString(what) + "}\n", "application/json");
        });
}

// Binds on the caller's thread, so a port in use is reported at once, and only then hands the
// blocking accept loop to thread_. Call it only when no earlier thread_ is still running.
int HttpServer::Start(const std::string& address, int port, std::string* error)
{
    server_ = std::make_unique<httplib::Server>();
    // httplib takes ownership of the pool. Its size is 8 + 16 = 24 workers.
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_->set_payload_max_length(kMaxBody);
    // An idle connection gives its worker back after two seconds.
    server_->set_keep_alive_timeout(2);
    Routes();
    int bound = -1;
    if (port == 0) {
        bound = server_->bind_to_any_port(address);
    } else if (server_->bind_to_port(address, port)) {
        bound = port;
    }
    if (bound <= 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) +
                 (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        // With no server left, a later Stop has nothing to stop or join.
        server_.reset();
        return -1;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return bound;
}

void HttpServer::Stop()
{
    // Streams must end first, because the join below waits for workers that viewers may hold. The
    // exchange cannot be restarted afterwards.
    exchange_.Shutdown();  // every viewer's wait ends
    if (server_ != nullptr) server_->stop();
    // listen_after_bind returns once the pool has finished, so after the join no handler uses
    // server_ and it can be destroyed.
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace lumacap::serve

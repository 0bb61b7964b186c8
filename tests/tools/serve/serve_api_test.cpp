// `lumacap serve` over loopback with a real HTTP client (cpp-httplib's): the
// reports are the device commands' --json objects, controls and formats
// change through the driver, the still is a PNG of the running format, bad
// requests get a 4xx with a JSON error while the capture goes on, several
// viewers watch at once, a viewer that stops reading holds nothing up, and
// the process ends cleanly on Ctrl-C (state saved) and with 3 when the
// camera drops off the bus.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/serve/serveprocess.h"

namespace servetest {
namespace {

using tooltest::Lumacap;

// The newest statistics.
json Stats(httplib::Client& client)
{
    auto r = client.Get("/api/stats");
    // A missing answer or a status other than 200 fails the test but still returns an empty
    // object, so a caller can check contains("stream") to tell that the server no longer answers.
    if (!r || r->status != 200) {
        ADD_FAILURE() << "GET /api/stats failed";
        return json::object();
    }
    return json::parse(r->body);
}

json PostJson(httplib::Client& client, const std::string& path, const json& body, int* status)
{
    auto r = client.Post(path.c_str(), body.dump(), "application/json");
    // The result converts to false when no HTTP response came at all; -1 then cannot be mistaken
    // for a real HTTP status.
    if (!r) {
        ADD_FAILURE() << "POST " << path << " got no answer";
        *status = -1;
        return json();
    }
    *status = r->status;
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
    // throwing, so the caller's status check can still report it.
    return json::parse(r->body, nullptr, false);
}

// Width and height from a JPEG's baseline frame header; {0, 0} if none.
std::pair<int, int> JpegSize(const std::string& jpeg)
{
    // Starts behind the two-byte start-of-image marker and steps from segment to segment. The
    // bound keeps the highest byte read, i + 8, inside the string.
    for (size_t i = 2; i + 9 < jpeg.size();) {
        if (uint8_t(jpeg[i]) != 0xFF) return {0, 0};
        const uint8_t marker = uint8_t(jpeg[i + 1]);
        const size_t length = (uint8_t(jpeg[i + 2]) << 8) | uint8_t(jpeg[i + 3]);
        // After the marker and the length come one byte of sample precision, then height and
        // width, two bytes each with the high one first. Width bytes 01 40 give 256 + 64 = 320.
        // Other frame types, such as progressive, are stepped over like any segment.
        if (marker == 0xC0)
            return {(uint8_t(jpeg[i + 7]) << 8) | uint8_t(jpeg[i + 8]),
                    (uint8_t(jpeg[i + 5]) << 8) | uint8_t(jpeg[i + 6])};
        // The length counts its own two bytes but not the marker's two: a segment at 2 with length
        // 16 puts the next one at 20.
        i += 2 + length;
    }
    return {0, 0};
}

// Width and height from a PNG's header; {0, 0} when it is not a PNG.
std::pair<int, int> PngSize(const std::string& png)
{
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    // 24 bytes cover the signature (8), the first chunk's length (4) and type (4), and the width
    // and height (4 each). IHDR must be the first chunk, so its type sits at offset 12.
    if (png.size() < 24 || png.compare(0, 8, kSignature, 8) != 0 || png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    // Reads four bytes, the high one first: 00 00 02 80 is 2 * 256 + 128 = 640. The size check
    // above keeps both reads, at 16 and 20, inside the string.
    auto be = [&](size_t at) {
        return int((uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) |
                   (uint8_t(png[at + 2]) << 8) | uint8_t(png[at + 3]));
    };
    return {be(16), be(20)};
}

struct Picture {
    uint64_t sequence = 0;
    std::string jpeg;
};

// The parts of a multipart/x-mixed-replace stream as its bytes come in.
class PartReader {
public:
    // Adds bytes; every part completed is handed to `onPart`, which returns
    // false to stop reading.
    template <typename F>
    bool Feed(const char* data, size_t size, F&& onPart)
    {
        // The network may cut the stream anywhere, even inside a header, so bytes gather here
        // until a whole part is present. One call may complete no part, one or several.
        buffer_.append(data, size);
        for (;;) {
            const size_t headEnd = buffer_.find("\r\n\r\n");
            if (headEnd == std::string::npos) return true;
            const std::string head = buffer_.substr(0, headEnd);
            // The head is searched, not split into lines, because it also holds the boundary line
            // and the line break left over from the part before.
            const size_t cl = head.find("Content-Length: ");
            const size_t sq = head.find("X-Sequence: ");
            if (cl == std::string::npos || sq == std::string::npos) {
                ADD_FAILURE() << "a part without Content-Length or X-Sequence: " << head;
                return false;
            }
            // 16 is the length of "Content-Length: ", as 12 is that of "X-Sequence: " below; the
            // conversion stops at the first character that is not a digit.
            const size_t length = std::stoul(head.substr(cl + 16));
            // headEnd + 4 is where the picture starts, behind the blank line. If its bytes are not
            // all here, nothing is removed and the next call parses the same head again.
            if (buffer_.size() < headEnd + 4 + length) return true;
            Picture p;
            p.sequence = std::stoull(head.substr(sq + 12));
            p.jpeg = buffer_.substr(headEnd + 4, length);
            // Removed before the callback runs; the picture is a copy, so it does not depend on
            // the buffer.
            buffer_.erase(0, headEnd + 4 + length);
            if (!onPart(p)) return false;
        }
    }

private:
    // Bytes received but not yet handed out as a part; they must survive from one Feed call to the
    // next.
    std::string buffer_;
};

// Reads the stream, calling `onPicture` for every picture until it returns
// false. Checks what every viewer may rely on: the stream's type, whole
// JPEGs, and sequences that only grow.
template <typename F>
void Watch(const ServeProcess& serve, F&& onPicture)
{
    // A client of its own, since the request lasts as long as the viewer watches and the fixture's
    // client is needed for other requests meanwhile.
    auto client = serve.Client();
    PartReader reader;
    // Starting from 0 also requires the first picture's sequence to be at least 1.
    uint64_t last = 0;
    std::string type;
    auto r = client->Get(
        "/stream",
        [&](const httplib::Response& response) {
            // Runs once the headers are in and before any picture. Returning false for another
            // status ends the request without reading a body.
            type = response.get_header_value("Content-Type");
            return response.status == 200;
        },
        [&](const char* data, size_t size) {
            // The callback's false travels through Feed to httplib, which then drops the
            // connection. Watch also returns if the stream ends early, so callers that need a
            // number of pictures must count them.
            return reader.Feed(data, size, [&](const Picture& p) {
                EXPECT_GT(p.sequence, last);
                last = p.sequence;
                EXPECT_GE(p.jpeg.size(), 4u);
                EXPECT_EQ(p.jpeg.substr(0, 2), "\xFF\xD8");
                EXPECT_EQ(p.jpeg.substr(p.jpeg.size() - 2), "\xFF\xD9");
                return onPicture(p);
            });
        });
    // If no response came, the type is still empty and this check reports it.
    EXPECT_EQ(type, "multipart/x-mixed-replace; boundary=lumacapframe");
}

// Each test gets its own server process and home folder, so a control or format changed in one
// test cannot reach the next. --no-state keeps saved settings out as well.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        serve_ = std::make_unique<ServeProcess>(std::vector<std::string>{"--no-state"}, home_);
        ASSERT_TRUE(serve_->Started()) << serve_->Log();
        client_ = serve_->Client();
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp failed, so the process may be absent or may have ended
        // before it printed its address. If a test has already stopped it, Stop() returns the
        // status kept from then.
        if (serve_ && serve_->Started()) {
            EXPECT_EQ(serve_->Stop(), 0) << serve_->Log();
        }
    }

    // Declared first so that it is destroyed last: the folder must outlive the process that has
    // its HOME there.
    TempDir home_;
    std::unique_ptr<ServeProcess> serve_;
    std::unique_ptr<httplib::Client> client_;
};

// ---------------------------------------------------------------------------
// Reports, controls, formats, the still
// ---------------------------------------------------------------------------

TEST_F(ServeTest, ReportsAreTheObjectsOfTheCommandsJson)
{
    // Each name is both the last part of the resource's path and the command's word, so one loop
    // compares the two outputs.
    for (const char* name : {"info", "formats", "controls"}) {
        SCOPED_TRACE(name);
        auto r = client_->Get((std::string("/api/") + name).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        json served = json::parse(r->body);
        const tooltest::RunResult command =
            Lumacap(std::string(name) + " --json --no-state", home_.path());
        ASSERT_EQ(command.status, 0) << command.err;
        json direct = command.Json();
        if (std::string(name) == "controls") {
            // Automatic controls move by themselves while the capture runs.
            ASSERT_EQ(served.size(), direct.size());
            for (size_t i = 0; i < served.size(); ++i) {
                // Bit 0 of autoFg says the control is in automatic mode. The type is checked first
                // because get<int>() throws on a value that is not a number. Only the current
                // value is dropped, from both sides; the other fields must still match.
                if (served[i]["autoFg"].is_number() && (served[i]["autoFg"].get<int>() & 1)) {
                    served[i].erase("current");
                    direct[i].erase("current");
                }
            }
        }
        EXPECT_EQ(served, direct);
    }
}

TEST_F(ServeTest, SetsControlsThroughTheDriver)
{
    int status = 0;
    json answer =
        PostJson(*client_, "/api/controls", {{"name", "Brightness"}, {"value", 8}}, &status);
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["status"], "STATUS_SUCCESS");
    EXPECT_EQ(answer["control"]["name"], "Brightness");
    EXPECT_EQ(answer["control"]["current"], 8);
    // Names are found as the command line finds them, in any case.
    answer = PostJson(*client_, "/api/controls", {{"name", "brightness"}, {"value", 2}}, &status);
    EXPECT_EQ(status, 200) << answer;
    json controls = json::parse(client_->Get("/api/controls")->body);
    for (const json& c : controls)
        if (c["name"] == "Brightness") {
            EXPECT_EQ(c["current"], 2);
        }

    // The automatic flag of a control that offers it, both ways.
    const json* automatic = nullptr;
    // Bit 0 of autoCb says the control offers an automatic mode. The last match wins, and the
    // pointer refers into controls, which must stay unchanged while it is used.
    for (const json& c : controls)
        if (c["canSet"] == true && c["autoCb"].is_number() && (c["autoCb"].get<int>() & 1))
            automatic = &c;
    ASSERT_NE(automatic, nullptr) << "no control offers an automatic mode";
    // Whichever mode the control starts in, one of the two requests has to change it, so a server
    // that ignores the flags fails. The value sent is the one the control reported earlier.
    for (const char* flags : {"manual", "auto"}) {
        SCOPED_TRACE(flags);
        answer = PostJson(
            *client_, "/api/controls",
            {{"name", (*automatic)["name"]}, {"value", (*automatic)["current"]}, {"flags", flags}},
            &status);
        EXPECT_EQ(status, 200) << answer;
        EXPECT_EQ(answer["control"]["autoFg"].get<int>() & 1, std::string(flags) == "auto" ? 1 : 0);
    }
}

TEST_F(ServeTest, ReopensThePinWithAnotherFormatAndTheStillFollows)
{
    // A rate of 0 means that the request leaves the rate out; sent as a number, 0 would be refused
    // with 400.
    const struct {
        const char* format;
        int width, height, rate;
    } kCases[] = {{"rgb24", 320, 240, 15}, {"yuy2", 352, 288, 0}, {"i420", 640, 480, 30}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width));
        json body = {{"format", c.format}, {"width", c.width}, {"height", c.height}};
        if (c.rate) body["rate"] = c.rate;
        int status = 0;
        const json answer = PostJson(*client_, "/api/format", body, &status);
        ASSERT_EQ(status, 200) << answer;
        EXPECT_EQ(answer["format"]["format"], c.format);
        EXPECT_EQ(answer["format"]["width"], c.width);
        EXPECT_EQ(answer["format"]["height"], c.height);
        if (c.rate) {
            // The rate comes back as a floating-point number, so a small difference passes: 14.995
            // for 15 does, 14.98 does not.
            EXPECT_NEAR(answer["format"]["rate"].get<double>(), c.rate, 0.01);
        }
        // The answer must describe the format now running, not just echo the request, so it is
        // compared with what the statistics report.
        EXPECT_EQ(Stats(*client_)["format"], answer["format"]);

        // The stream's next pictures have the new size.
        std::pair<int, int> size;
        // Stops at the first picture, so even one leftover picture of the former size after the
        // format answer would fail the check below.
        Watch(*serve_, [&](const Picture& p) {
            size = JpegSize(p.jpeg);
            return false;
        });
        EXPECT_EQ(size, std::make_pair(c.width, c.height));

        auto still = client_->Post("/api/still", "", "application/json");
        ASSERT_TRUE(still);
        ASSERT_EQ(still->status, 200) << still->body;
        EXPECT_EQ(still->get_header_value("Content-Type"), "image/png");
        // A missing header reads as an empty string, in which the search finds nothing, so that
        // fails here too.
        EXPECT_NE(still->get_header_value("Content-Disposition").find("still.png"),
                  std::string::npos);
        EXPECT_EQ(PngSize(still->body), std::make_pair(c.width, c.height));
    }
    EXPECT_EQ(Stats(*client_)["formatChanges"], 4);  // the first format and three more
}

// ---------------------------------------------------------------------------
// Bad requests
// ---------------------------------------------------------------------------

TEST_F(ServeTest, BadRequestsGetAJsonErrorAndTheCaptureGoesOn)
{
    // 400 stands for a request that is malformed or has a field of the wrong kind, 404 for an
    // unknown name or path, 413 for a body over the limit (102400 bytes against 65536), and 422
    // for a well-formed request that the device cannot meet. So 4294967296, which is 2^32 and does
    // not fit 32 bits, gets 400, while 11 is a usable number outside 0..10 and gets 422.
    const struct {
        const char* path;
        std::string body;
        int status;
        const char* error;  // a part of the error's text
    } kCases[] = {
        {"/api/controls", "{\"name\": \"Brightness\", \"value\": ", 400, "not JSON"},
        {"/api/controls", "[1, 2]", 400, "JSON object"},
        {"/api/controls", R"({"value": 3})", 400, "\"name\""},
        {"/api/controls", R"({"name": "Shutter", "value": 3})", 404, "unknown control 'Shutter'"},
        {"/api/controls", R"({"name": "Brightness", "value": "3"})", 400, "\"value\""},
        {"/api/controls", R"({"name": "Brightness", "value": 2.5})", 400, "\"value\""},
        {"/api/controls", R"({"name": "Brightness", "value": 4294967296})", 400, "\"value\""},
        {"/api/controls", R"({"name": "Brightness", "value": 11})", 422, "out of range 0..10"},
        {"/api/controls", R"({"name": "Brightness", "value": -1})", 422, "out of range 0..10"},
        {"/api/controls", R"({"name": "Pan", "value": 0})", 422, "cannot be set"},
        {"/api/controls", R"({"name": "Brightness", "value": 3, "flags": "sometimes"})", 400,
         "\"flags\""},
        {"/api/controls", R"({"name": "quality", "value": 50, "flags": "auto"})", 400, "no flags"},
        {"/api/format", "not json", 400, "not JSON"},
        {"/api/format", R"({"format": "mjpg", "width": 640, "height": 480})", 400, "i420"},
        {"/api/format", R"({"format": "i420", "width": 640})", 400, "\"height\""},
        {"/api/format", R"({"format": "i420", "width": 641, "height": 480})", 422,
         "does not offer I420 at 641x480"},
        {"/api/format", R"({"format": "i420", "width": 640, "height": 480, "rate": 29})", 422,
         "29 frames per second"},
        {"/api/format", R"({"format": "i420", "width": 640, "height": 480, "rate": 0})", 400,
         "\"rate\""},
        {"/api/controls", std::string(100 * 1024, ' '), 413, "larger than 65536"},
        {"/api/nothing", "{}", 404, "no such resource"},
    };
    const uint64_t before = Stats(*client_)["frames"];
    for (const auto& c : kCases) {
        // Cut to 80 characters so that the oversized body does not flood the failure message.
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 80));
        auto r = client_->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        // Parsed without exceptions, so an answer that is not JSON fails the next check with its
        // text shown.
        const json error = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(error.is_object()) << r->body;
        ASSERT_TRUE(error["error"].is_string()) << r->body;
        EXPECT_NE(error["error"].get<std::string>().find(c.error), std::string::npos) << r->body;
    }
    auto unknown = client_->Get("/nothing/here");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(json::parse(unknown->body)["error"].is_string());

    // Nothing changed, and pictures still come.
    json controls = json::parse(client_->Get("/api/controls")->body);
    for (const json& c : controls)
        if (c["name"] == "Brightness") {
            // The server started without saved state and no request in the table is valid, so the
            // control must still be at its default.
            EXPECT_EQ(c["current"], c["default"]);
        }
    EXPECT_EQ(Stats(*client_)["format"]["width"], 640);
    int seen = 0;
    // Returns true for the first and second picture and false for the third, which ends the
    // viewer.
    Watch(*serve_, [&](const Picture&) { return ++seen < 3; });
    EXPECT_GT(Stats(*client_)["frames"].get<uint64_t>(), before);
}

// ---------------------------------------------------------------------------
// Viewers
// ---------------------------------------------------------------------------

TEST_F(ServeTest, TwoViewersWatchAtOnce)
{
    // Guards seen and enough, which the two viewer threads and the test's own thread share.
    std::mutex m;
    std::condition_variable cv;
    int seen[2] = {0, 0};
    bool enough = false;
    std::vector<std::thread> viewers;
    for (int v = 0; v < 2; ++v) {
        // v is captured by value because it changes with the loop. The rest is captured by
        // reference, so the threads must be joined before these locals go away.
        viewers.emplace_back([&, v] {
            Watch(*serve_, [&](const Picture&) {
                std::lock_guard<std::mutex> lock(m);
                ++seen[v];
                cv.notify_all();
                // A viewer keeps reading past its fifth picture until enough is set, so neither
                // leaves while the other is still catching up.
                return !enough;
            });
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return seen[0] >= 5 && seen[1] >= 5; });
    }
    // Both are still connected, and both are counted.
    EXPECT_EQ(Stats(*client_)["stream"]["viewers"], 2);
    {
        // Set only after the viewers were counted; earlier, one might already have disconnected.
        // Each thread sees it at its next picture and leaves, which lets the joins below return.
        std::lock_guard<std::mutex> lock(m);
        enough = true;
    }
    for (std::thread& t : viewers) t.join();
}

TEST_F(ServeTest, AViewerThatStopsReadingHoldsNothingUp)
{
    // A viewer with a tiny receive window that never reads: the server's
    // write to it blocks after the first picture or two.
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stalled, 0);
    const int small = 2048;
    // Set before connecting, because the receive window is offered to the server during the
    // connection's handshake.
    ASSERT_EQ(::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(serve_->Port()));
    ASSERT_EQ(::inet_pton(AF_INET, serve_->Host().c_str(), &address.sin_addr), 1);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Written by hand on a plain socket, because an HTTP client would read the answer. The empty
    // line ends the request.
    const std::string request = "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(stalled, request.data(), request.size(), 0), ssize_t(request.size()));
    // The server counts the viewer some time after the request is sent, so the statistics are
    // asked again until it shows up; the limit turns an endless wait into a failure.
    for (int asked = 0;; ++asked) {
        ASSERT_LT(asked, 100000) << "the stalled viewer was never counted";
        const json stats = Stats(*client_);
        // Stats() gives an empty object when the request fails. Stopping the process first reads
        // the rest of its standard error, so the log shown is complete.
        if (!stats.contains("stream")) {
            serve_->Stop();
            FAIL() << "the server stopped answering:\n" << serve_->Log();
        }
        if (stats["stream"]["viewers"] == 1) break;
    }
    // Taken once the stalled viewer is counted, so the rise measured below happens while it is
    // connected.
    const uint64_t before = Stats(*client_)["frames"];

    // Another viewer goes on getting new pictures, and the capture's count
    // goes on rising.
    std::vector<uint64_t> sequences;
    Watch(*serve_, [&](const Picture& p) {
        sequences.push_back(p.sequence);
        return sequences.size() < 30;
    });
    // Watch returns early if the stream breaks off, and front() and back() need a non-empty
    // vector, so the count must hold before going on.
    ASSERT_EQ(sequences.size(), 30u);
    // Thirty growing sequences span at least 29 steps, as 5 to 34 does; skipped pictures only
    // widen the span.
    EXPECT_GE(sequences.back() - sequences.front(), 29u);
    // 29 and not 30, because the first picture received may already be included in the earlier
    // count.
    EXPECT_GE(Stats(*client_)["frames"].get<uint64_t>(), before + 29);
    ::close(stalled);
}

// ---------------------------------------------------------------------------
// The process
// ---------------------------------------------------------------------------

TEST(ServeProcessTest, CtrlCStopsTheDeviceAndSavesTheState)
{
    // Outside the inner block, so the state file outlives the server and the second command can
    // read it.
    TempDir home;
    const std::string state = (home.path() / "registry.reg").string();
    {
        ServeProcess serve({"--state", state}, home);
        ASSERT_TRUE(serve.Started()) << serve.Log();
        EXPECT_EQ(serve.Host(), "127.0.0.1");  // loopback unless asked otherwise
        auto client = serve.Client();
        int status = 0;
        PostJson(*client, "/api/controls", {{"name", "Brightness"}, {"value", 9}}, &status);
        EXPECT_EQ(status, 200);
        // Stop() reads standard error to its end before it returns, so the two log checks below
        // see the whole output.
        EXPECT_EQ(serve.Stop(), 0) << serve.Log();
        EXPECT_NE(serve.Log().find("lumacap serve: stopped;"), std::string::npos) << serve.Log();
        EXPECT_EQ(serve.Log().find("warning"), std::string::npos) << serve.Log();
    }
    // The value went to the registry state with the device's stop.
    const tooltest::RunResult get = Lumacap("get Brightness --json --state " + state, home.path());
    ASSERT_EQ(get.status, 0) << get.err;
    // Matches the printed text, including the space after the colon, so it depends on the layout
    // of the command's JSON as well as on the value.
    EXPECT_NE(get.out.find("\"value\": 9"), std::string::npos) << get.out;
}

TEST(ServeProcessTest, EndsWithThreeWhenTheCameraDropsOff)
{
    TempDir home;
    ServeProcess serve({"--no-state", "--faults", "remove:after=80000"}, home);
    ASSERT_TRUE(serve.Started()) << serve.Log();
    // Wait() sends no signal, so the status comes from the process ending by itself. It also reads
    // the rest of the log for the next check.
    EXPECT_EQ(serve.Wait(), 3) << serve.Log();
    EXPECT_NE(serve.Log().find("dropped off the bus"), std::string::npos) << serve.Log();
}

TEST(ServeProcessTest, AnotherAddressOnlyWithAWarning)
{
    TempDir home;
    ServeProcess serve({"--no-state", "--bind", "0.0.0.0"}, home);
    ASSERT_TRUE(serve.Started()) << serve.Log();
    // The log has been read only up to the address line at this point, so the warning has to be
    // printed before that line to be found.
    EXPECT_NE(serve.Log().find("warning: 0.0.0.0 is not a loopback address"), std::string::npos)
        << serve.Log();
    EXPECT_EQ(serve.Stop(), 0) << serve.Log();
}

TEST(ServeProcessTest, UsageErrors)
{
    TempDir home;
    // 65536 is one above the highest port number, 65535. These cases run as plain commands because
    // ServeProcess passes its own --port 0 and waits for an address.
    const struct {
        const char* arguments;
        const char* message;
    } kCases[] = {
        {"serve --port 65536 --no-state", "--port"},
        {"serve --port x --no-state", "--port"},
        {"serve --size 123x45 --no-state", "not offered"},
        {"serve --format mjpg --no-state", "--format"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.arguments);
        const tooltest::RunResult r = Lumacap(c.arguments, home.path());
        EXPECT_EQ(r.status, 2) << r.err;
        // Status 2 alone would not show which argument was refused, so the message must name the
        // option or the reason.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Help that was asked for is not an error: it goes to standard output with status 0.
    const tooltest::RunResult help = Lumacap("serve --help", home.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--bind"), std::string::npos);
}

}  // namespace
}  // namespace servetest

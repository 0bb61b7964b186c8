// `lumacap convert`: runs the image library on raw frame files, the way the
// driver would for frames arriving from the camera, and writes the pictures.
//
// A frame file holds one frame as the library receives it: the stored frame
// without its first packet's 4-byte header. The library's register writes go
// to a recording device instead of a camera and can be written to a log.
//
// Frames are converted one at a time, so memory does not grow with their
// number. Every output is opened before the first frame and made in full or
// not at all (outputfile.h); a run that writes no picture fails and says why.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/imagelib/imglib.h"
#include "driver/imagelib/imglibtool.h"
#include "tools/lumacap/command.h"
#include "tools/lumacap/outputfile.h"
#include "tools/lumacap/pngwriter.h"

namespace lumacap {
namespace {

// ---------------------------------------------------------------------------
// Recording device
// ---------------------------------------------------------------------------

struct RegisterLogEntry {
    // Picks the log line's shape: true prints as "S RR VVVV", false as "A RRRR VV".
    bool sensor;
    // Wide enough for both kinds of write: an ASIC write has a 16-bit register and an 8-bit value,
    // a sensor write the reverse.
    unsigned reg;
    unsigned value;
};

// The library's device handle comes first, so the writers find the recorder
// from the pointer the library passes back.
struct RecordingDevice {
    ImageLibraryDevice device;
    // Both kinds of write share one list, so their order relative to each other is kept. It grows
    // over the whole run and is printed only after the last frame.
    std::vector<RegisterLogEntry> writes;
};

RecordingDevice* RecorderOf(ImageLibraryDevice* device)
{
    // The cast below holds only while the handle sits at offset zero; putting a member before it
    // stops the build here.
    static_assert(offsetof(RecordingDevice, device) == 0);
    return reinterpret_cast<RecordingDevice*>(device);
}

// Reports success every time, so the library never sees a failed register write during a
// conversion.
NTSTATUS RecordAsicWrite(ImageLibraryDevice* device, USHORT reg, UCHAR value)
{
    RecorderOf(device)->writes.push_back({false, reg, value});
    return STATUS_SUCCESS;
}

// The bus address is dropped, so the log does not tell which sensor address a write went to.
NTSTATUS RecordSensorWrite(ImageLibraryDevice* device, UCHAR busAddress, UCHAR reg, USHORT value)
{
    (void)busAddress;
    RecorderOf(device)->writes.push_back({true, reg, value});
    return STATUS_SUCCESS;
}

// Filled by position: the ASIC writer first, the sensor writer second. The device keeps a pointer
// to this table, which lives as long as the program.
const ImageLibraryDeviceWriters kRecordingWriters = {RecordAsicWrite, RecordSensorWrite};

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// Registry control names by array and index.
const char* const kProcAmpNames[ImgLibProcAmpCount] = {
    "Brightness", "Contrast",    "Hue",          "Saturation",   "Sharpness",
    "Gamma",      "ColorEnable", "WhiteBalance", "BackLightComp"};
// A name's position is its index in ControlArrays::cameraControl, so the order here is binding:
// Exposure stands fifth and fills cameraControl[4].
const char* const kCameraControlNames[ImgLibCameraControlCount] = {
    "Pan", "Tilt", "Roll", "Zoom", "Exposure", "Iris", "Focus"};

// The three arrays go to ImgLibProcessFrame as separate arguments on every frame. The empty
// initializers make a control that no --control names all zero, Enable included.
struct ControlArrays {
    ControlDescription procAmp[ImgLibProcAmpCount] = {};
    ControlDescription cameraControl[ImgLibCameraControlCount] = {};
    ControlDescription custom[ImgLibCustomCount] = {};
};

bool EqualsIgnoringCase(const std::string& a, const std::string& b)
{
    // Sizes are compared first because this form of std::equal reads as many characters from b as
    // a has. The casts matter because std::tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a pointer into the caller's arrays, or null for an unknown name. The three name sets are
// tried in turn and the first match wins.
ControlDescription* FindControl(ControlArrays& controls, const std::string& name)
{
    for (int i = 0; i < ImgLibProcAmpCount; ++i) {
        if (EqualsIgnoringCase(name, kProcAmpNames[i])) return &controls.procAmp[i];
    }
    for (int i = 0; i < ImgLibCameraControlCount; ++i) {
        if (EqualsIgnoringCase(name, kCameraControlNames[i])) return &controls.cameraControl[i];
    }
    for (int i = 0; i < ImgLibCustomCount; ++i) {
        // Custom controls have no name table; the name is built from the index and compared whole,
        // so "Setting7" finds custom[7] but "Setting07" finds nothing.
        if (EqualsIgnoringCase(name, "Setting" + std::to_string(i))) return &controls.custom[i];
    }
    return nullptr;
}

// A decimal 32-bit signed integer, nothing else.
std::optional<LONG> ParseInt32(const std::string& text)
{
    // Without this, an empty text would pass as 0, since strtoll would stop at the start, which is
    // also the end. It is what rejects a blank field such as the one in "1,,3".
    if (text.empty()) return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The end test refuses trailing characters, as in "12x". The range test is needed because long
    // long is wider: 2147483648 parses without error but does not fit a LONG.
    if (errno != 0 || end != text.c_str() + text.size() || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<LONG>(value);
}

// NAME=E,A,C,MIN,MAX,DELTA,DEFAULT,CUR into its record.
void ApplyControl(ControlArrays& controls, const std::string& controlText)
{
    const size_t equals = controlText.find('=');
    if (equals == std::string::npos) {
        throw UsageError("--control " + controlText +
                         ": expected NAME=E,A,C,MIN,MAX,DELTA,DEFAULT,CUR");
    }
    const std::string name = controlText.substr(0, equals);
    // Looked up before the values are parsed, so an unknown name is reported ahead of any mistake
    // in its numbers.
    ControlDescription* control = FindControl(controls, name);
    if (control == nullptr) throw UsageError("--control: unknown control name '" + name + "'");

    std::vector<std::string> fields;
    std::string rest = controlText.substr(equals + 1);
    size_t start = 0;
    // Splits at each comma and keeps empty fields, so a trailing comma yields one more, empty
    // field. "1,1,1,0,255,1,128,200" gives eight fields, while the same text with a comma at its
    // end gives nine and is refused below.
    while (true) {
        const size_t comma = rest.find(',', start);
        fields.push_back(
            rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (fields.size() != 8) {
        throw UsageError("--control " + name +
                         ": expected 8 values (E,A,C,MIN,MAX,DELTA,DEFAULT,CUR), got " +
                         std::to_string(fields.size()));
    }
    // All eight values are parsed before the record is touched. A repeated name then replaces the
    // earlier record as a whole; nothing is merged.
    LONG values[8];
    for (int i = 0; i < 8; ++i) {
        const std::optional<LONG> value = ParseInt32(fields[i]);
        if (!value)
            throw UsageError("--control " + name + ": '" + fields[i] + "' is not a 32-bit integer");
        values[i] = *value;
    }
    *control = {values[0], values[1], values[2], values[3],
                values[4], values[5], values[6], values[7]};
}

// The five picture sizes the library makes.
struct PictureSize {
    LONG width;
    LONG height;
};
// Width and height must match as a pair: 640x240 is refused although both numbers occur in the
// table.
constexpr PictureSize kPictureSizes[] = {
    {640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}};

void ParseSize(const std::string& text, LONG* width, LONG* height)
{
    // Only the first x splits the text. In "640x480x2" the height part is "480x2", which
    // ParseInt32 refuses; with no x at all both values stay empty and the size counts as unknown.
    const size_t x = text.find_first_of("xX");
    std::optional<LONG> w, h;
    if (x != std::string::npos) {
        w = ParseInt32(text.substr(0, x));
        h = ParseInt32(text.substr(x + 1));
    }
    const bool known =
        w && h &&
        std::any_of(std::begin(kPictureSizes), std::end(kPictureSizes),
                    [&](const PictureSize& s) { return s.width == *w && s.height == *h; });
    if (!known) {
        throw UsageError("--size " + text +
                         ": the library makes 640x480, 352x288, 320x240, 176x144 or 160x120");
    }
    *width = *w;
    *height = *h;
}

// Gives the exact byte count of one picture. For 640x480, 307,200 pixels, that is 921,600 bytes as
// RGB24, 460,800 as I420 and 614,400 as YUY2, the format the default branch serves.
ULONGLONG PictureBytes(LONG format, LONG width, LONG height)
{
    const ULONGLONG pixels = static_cast<ULONGLONG>(width) * static_cast<ULONGLONG>(height);
    switch (format) {
        case IMGLIB_FORMAT_RGB24:
            return 3 * pixels;
        case IMGLIB_FORMAT_I420:
            // Multiplying before dividing keeps the result exact, as every size in kPictureSizes
            // has an even number of pixels.
            return pixels * 3 / 2;
        default:
            return 2 * pixels;
    }
}

struct ConvertOptions {
    std::string bus;
    std::string format;
    std::string size;
    int rate = 30;
    // Left empty when not given, because the default depends on the bus speed, which is known only
    // after parsing.
    std::optional<int> packetSize;
    int level = 100;
    std::vector<std::string> controls;
    bool blank = false;
    std::string registerLog;
    std::string output;
    std::vector<std::string> frames;
};

// ---------------------------------------------------------------------------
// The conversion
// ---------------------------------------------------------------------------

// Reads one frame into `bytes` (resized to what was read). "-" is standard
// input.
bool ReadFrameFile(const std::string& path, std::vector<uint8_t>& bytes, std::string* error)
{
    // Standard input gets a deleter that does nothing, since the stream belongs to the process; a
    // file opened here is closed on every return.
    const bool standardInput = path == "-";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        standardInput ? stdin : std::fopen(path.c_str(), "rb"),
        standardInput ? [](std::FILE*) { return 0; } : std::fclose);
    const std::string shown = standardInput ? "standard input" : "frame file '" + path + "'";
    if (!file) {
        *error = "cannot read " + shown + ": " + std::strerror(errno);
        return false;
    }
    // Read one byte past the raw buffer's size to tell an oversized file.
    bytes.resize(IMGLIB_RAW_BUFFER_SIZE + 1);
    // A short count can mean the end of the file or a read error; only ferror tells them apart.
    const size_t count = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get())) {
        *error = "cannot read " + shown + ": " + std::strerror(errno);
        return false;
    }
    // Reached only when the extra byte was filled. This is the size check for standard input and
    // pipes, which CheckFrameFile cannot measure ahead.
    if (count > IMGLIB_RAW_BUFFER_SIZE) {
        *error = shown + " is larger than the raw frame buffer of " +
                 std::to_string(IMGLIB_RAW_BUFFER_SIZE) + " bytes";
        return false;
    }
    // The size left here is the frame length that RunConvert hands to the library.
    bytes.resize(count);
    return true;
}

// Checks every frame file before the first is converted: it opens, is no
// folder, and is no larger than the raw frame buffer.
bool CheckFrameFile(const std::string& path, std::string* error)
{
    // Standard input cannot be examined ahead without consuming it, so its checks wait for
    // ReadFrameFile.
    if (path == "-") return true;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read frame file '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Opening a folder for reading can succeed, so the type has to be asked for separately. If
    // fstat fails the file passes here and the later read decides.
    const bool statted = fstat(fileno(file), &st) == 0;
    std::fclose(file);
    if (statted && S_ISDIR(st.st_mode)) {
        *error = "cannot read frame file '" + path + "': it is a folder";
        return false;
    }
    // The size is meaningful only for a regular file; a pipe is let through and measured when it
    // is read.
    if (statted && S_ISREG(st.st_mode) && st.st_size > IMGLIB_RAW_BUFFER_SIZE) {
        *error = "frame file '" + path + "' is larger than the raw frame buffer of " +
                 std::to_string(IMGLIB_RAW_BUFFER_SIZE) + " bytes";
        return false;
    }
    return true;
}

// Why a dropped frame could not be converted on the chosen path, if the
// reason is that it is the other path's kind of frame; empty otherwise.
std::string PathMismatch(LONG path, const std::vector<uint8_t>& frame)
{
    // Must come first: the next test reads frame[0].
    if (frame.empty()) return "an empty frame file";
    if (path == IMGLIB_PATH_COMPRESSED && frame[0] != IMGLIB_COMPRESSED_FRAME_TYPE) {
        return "not a compressed frame (type byte is not 2); raw Bayer frames need --bus high "
               "--level 100";
    }
    // A raw frame is judged by its length alone, which has to match exactly.
    if (path == IMGLIB_PATH_RAW && frame.size() != IMGLIB_RAW_PATH_FRAME_LENGTH) {
        return "not a raw frame (" + std::to_string(frame.size()) + " bytes instead of " +
               std::to_string(IMGLIB_RAW_PATH_FRAME_LENGTH) +
               "); compressed frames at high speed need --level below 100";
    }
    // The frame is of the right kind as far as can be told here, so the drop had another cause and
    // RunConvert prints no warning.
    return {};
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail. Case is ignored, so "OUT.PNG" also selects PNG output.
    return text.size() >= tail.size() &&
           EqualsIgnoringCase(text.substr(text.size() - tail.size()), tail);
}

// Picture n of a PNG run: OUT itself for the first, OUT with -NNNN before
// the extension for the ones after it.
std::string PngName(const std::string& output, size_t n)
{
    // The number counts pictures, not frames, so dropped frames leave no gap in the names.
    if (n == 0) return output;
    char number[32];
    std::snprintf(number, sizeof number, "-%04zu", n);
    // The 4 is the length of ".png", so the name must already have passed the EndsWith test in
    // RunConvert. "out.png" with n = 1 gives "out-0001.png"; from 10000 on the number simply grows
    // wider.
    return output.substr(0, output.size() - 4) + number + output.substr(output.size() - 4);
}

// Bad arguments leave as a UsageError; every later failure prints its reason and returns an exit
// code. Cleanup rests on the destructors of the locals, so an early return needs no steps of its
// own, and their order of declaration matters.
int RunConvert(const ConvertOptions& options)
{
    // Arguments first: every usage error before any file is touched.
    LibraryFormatRequest request = {};
    request.BusSpeed = options.bus == "high" ? 2 : 1;
    request.OutputFormat = options.format == "rgb24"  ? IMGLIB_FORMAT_RGB24
                           : options.format == "i420" ? IMGLIB_FORMAT_I420
                                                      : IMGLIB_FORMAT_YUY2;
    ParseSize(options.size, &request.Width, &request.Height);
    // 20 is accepted and passed on unchanged; this function does not turn it into 15 itself.
    if (options.rate != 10 && options.rate != 15 && options.rate != 20 && options.rate != 30) {
        throw UsageError("--rate " + std::to_string(options.rate) +
                         ": the library runs at 30, 15 or 10 frames per second; give 30, 20 "
                         "(which runs at 15), 15 or 10");
    }
    request.FrameRate = options.rate;
    // The limit follows the bus speed and serves as the default too: 2000 is accepted at high
    // speed and refused at full speed.
    const int maxPacket = request.BusSpeed == 2 ? 3072 : 1023;
    if (options.packetSize && (*options.packetSize < 1 || *options.packetSize > maxPacket)) {
        throw UsageError("--packet-size " + std::to_string(*options.packetSize) + ": from 1 to " +
                         std::to_string(maxPacket) + " bytes at " + options.bus + " speed");
    }
    request.PacketSize = options.packetSize ? *options.packetSize : maxPacket;
    if (options.level < 1 || options.level > 100) {
        throw UsageError("--level " + std::to_string(options.level) + ": from 1 to 100 (percent)");
    }
    request.BandwidthLevel = options.level;
    ControlArrays controls;
    // Applied in command-line order, so the last record given for a name is the one that counts.
    for (const std::string& controlText : options.controls) ApplyControl(controls, controlText);
    // Decides the whole way of writing: one file per picture with PNG, otherwise a single stream
    // holding all pictures.
    const bool png = EndsWith(options.output, ".png");
    if (png && request.OutputFormat != IMGLIB_FORMAT_RGB24) {
        throw UsageError("-o " + options.output + ": PNG pictures are written from --format rgb24");
    }
    // The first read takes standard input to its end, so a second "-" would find nothing left.
    if (std::count(options.frames.begin(), options.frames.end(), "-") > 1) {
        throw UsageError("standard input ('-') holds one frame; give it once");
    }

    for (const std::string& path : options.frames) {
        std::string error;
        if (!CheckFrameFile(path, &error)) {
            std::fprintf(stderr, "lumacap convert: %s\n", error.c_str());
            return kExitFailure;
        }
    }

    // Every output before the first frame, so that a folder that cannot be
    // written is said at once.
    std::string error;
    // Stays unopened for PNG output, where the loop opens a file for each picture. Otherwise it is
    // committed only at the very end, so each failure return before that leaves it uncommitted.
    OutputFile out;
    if (!png && !out.Open(options.output, &error)) {
        std::fprintf(stderr, "lumacap convert: %s\n", error.c_str());
        return kExitFailure;
    }
    OutputFile log;
    if (!options.registerLog.empty() && !log.Open(options.registerLog, &error)) {
        std::fprintf(stderr, "lumacap convert: %s\n", error.c_str());
        return kExitFailure;
    }
    // The per-frame lines are the command's report; when the pictures go to
    // standard output they move to standard error.
    std::FILE* report = out.IsStandardOutput() ? stderr : stdout;

    // Declared before the handle's closer so that it is destroyed after it: the library still has
    // its device while the handle is being torn down.
    RecordingDevice recorder;
    // Set before ImgLibCreate, the first call that receives the device, so that register writes
    // have somewhere to go from the start.
    recorder.device.Writers = &kRecordingWriters;
    ImageLibraryHandle* handle = nullptr;
    ImgLibCreate(&recorder.device, &handle);
    // Holds the address of the handle variable rather than its value, because ImgLibDestroy takes
    // the slot. It runs on every return below, the allocation failure included.
    std::unique_ptr<ImageLibraryHandle*, void (*)(ImageLibraryHandle**)> handleCloser(
        &handle, [](ImageLibraryHandle** slot) { ImgLibDestroy(nullptr, slot); });
    // Creation is judged by its results: both the handle and the Context inside it must exist.
    if (handle == nullptr || handle->Context == nullptr) {
        std::fprintf(stderr, "lumacap convert: the image library could not allocate its memory\n");
        return kExitFailure;
    }

    // The format has to be set before the conversion path is asked for and before the first frame,
    // since both depend on the bus speed, size and level in the request.
    ImgLibSetFormat(&recorder.device, &handle, &request);
    if (!options.blank) ImgLibEndBlanking(&handle);
    // Used only to explain dropped frames; the library does its own choosing. Asked once, as the
    // format is set once per run.
    const LONG path = ImgLibConversionPath(&handle);

    // The library's buffers: the raw frame buffer it is lent (the library
    // fills its first 65,536 bytes with 0xFF after every compressed frame, so
    // it must be full size) and the picture buffer.
    std::vector<uint8_t> raw(IMGLIB_RAW_BUFFER_SIZE, 0xFF);
    // This is also the number of bytes written for each picture, whatever the size of the buffer
    // below.
    const ULONGLONG pictureBytes =
        PictureBytes(request.OutputFormat, request.Width, request.Height);
    // Takes the larger of the two sizes. A 160x120 YUY2 picture fills 38,400 bytes, and only those
    // are written out.
    std::vector<uint8_t> picture(std::max<ULONGLONG>(pictureBytes, IMGLIB_IMAGE_BUFFER_SIZE), 0);

    size_t pictures = 0;
    size_t mismatched = 0;
    std::string firstMismatch;
    std::vector<uint8_t> frame;
    for (size_t n = 0; n < options.frames.size(); ++n) {
        if (!ReadFrameFile(options.frames[n], frame, &error)) {
            std::fprintf(stderr, "lumacap convert: %s; nothing was written\n", error.c_str());
            return kExitFailure;
        }
        // The copy fits because ReadFrameFile refuses anything larger than the raw buffer. Bytes
        // past the frame's end are not cleared here, so the length passed below is what marks
        // where the frame stops.
        std::copy(frame.begin(), frame.end(), raw.begin());
        const LONG result = ImgLibProcessFrame(
            &recorder.device, &handle, picture.data(), raw.data(), static_cast<LONG>(frame.size()),
            controls.procAmp, controls.cameraControl, controls.custom, 0);
        std::fprintf(report, "frame %zu: result %d\n", n, static_cast<int>(result));
        // Only a result of 1 counts as a picture; any other value is treated as a dropped frame,
        // and the run goes on.
        if (result == 1) {
            bool written = false;
            if (png) {
                OutputFile file;
                // The chain stops at the first failure, so a picture whose encoding failed is
                // never committed. Each file is committed before the next frame is read.
                written = file.Open(PngName(options.output, pictures), &error) &&
                          WriteBottomUpBgrPng(file.Stream(), request.Width, request.Height,
                                              picture.data()) &&
                          file.Commit(&error);
            } else {
                // Pictures follow one another without header or padding, so picture k, counted
                // from 0 without the dropped frames, starts at byte k * pictureBytes.
                written =
                    std::fwrite(picture.data(), 1, pictureBytes, out.Stream()) == pictureBytes;
            }
            if (!written) {
                // A failed fwrite or PNG encoding sets no error text, and the colon is then left
                // out.
                std::fprintf(stderr, "lumacap convert: writing the pictures failed%s%s\n",
                             error.empty() ? "" : ": ", error.c_str());
                return kExitFailure;
            }
            ++pictures;
        } else {
            const std::string mismatch = PathMismatch(path, frame);
            if (!mismatch.empty()) {
                std::fprintf(stderr, "lumacap convert: warning: frame %zu dropped: %s\n", n,
                             mismatch.c_str());
                // Every mismatch is counted, but only the first reason is kept, for the closing
                // message.
                if (mismatched++ == 0) firstMismatch = mismatch;
            }
        }
    }
    // Pushes the report lines out ahead of the messages that may follow on standard error.
    std::fflush(report);

    // The register log tells what the library did even when it made no
    // picture, so it is kept then too.
    if (!options.registerLog.empty()) {
        for (const RegisterLogEntry& w : recorder.writes) {
            if (w.sensor) {
                // Digits follow the register widths: sensor register 0x0A with value 0x1FF prints
                // as "S 0A 01FF", ASIC register 0x100A with value 5 as "A 100A 05".
                std::fprintf(log.Stream(), "S %02X %04X\n", w.reg, w.value);
            } else {
                std::fprintf(log.Stream(), "A %04X %02X\n", w.reg, w.value);
            }
        }
        if (!log.Commit(&error)) {
            std::fprintf(stderr, "lumacap convert: %s\n", error.c_str());
            return kExitFailure;
        }
    }
    // Returning here skips the commit below, so a run without pictures does not leave an empty
    // output file behind.
    if (pictures == 0) {
        std::string why = "the library dropped every frame";
        // The path is blamed only when every frame mismatched; with a mixture no single reason
        // would be true of all of them.
        if (mismatched == options.frames.size()) {
            why = "no frame is of the chosen path's kind (" + firstMismatch + ")";
        }
        std::fprintf(stderr, "lumacap convert: no picture was written: %s\n", why.c_str());
        return kExitFailure;
    }
    // PNG files were already committed one by one in the loop.
    if (!png && !out.Commit(&error)) {
        std::fprintf(stderr, "lumacap convert: %s\n", error.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

// Only declares the options. The parser fills them after this function has returned, so they live
// in a shared object and not on the stack.
CommandRunner SetupConvert(CLI::App& sub)
{
    auto options = std::make_shared<ConvertOptions>();
    // Restricting the words here lets RunConvert test for "high" alone and take everything else as
    // full speed.
    sub.add_option("--bus", options->bus, "USB bus speed the frames were captured at")
        ->required()
        ->check(CLI::IsMember({"full", "high"}));
    sub.add_option("--format", options->format, "Output picture format")
        ->required()
        ->check(CLI::IsMember({"rgb24", "i420", "yuy2"}));
    // Has no check of its own: ParseSize validates the text when the command runs. Likewise the
    // integer options are checked here for form, and for range in RunConvert.
    sub.add_option("--size", options->size,
                   "Output size: 640x480, 352x288, 320x240, 176x144 or 160x120")
        ->required();
    sub.add_option("--rate", options->rate, "Frame rate requested: 30, 20 (runs at 15), 15 or 10")
        ->check(StrictInteger())
        ->capture_default_str();
    sub.add_option("--packet-size", options->packetSize,
                   "Isochronous packet size in bytes: 1 to 3072 at high speed (default 3072), 1 to "
                   "1023 at full speed (default 1023)")
        ->check(StrictInteger());
    sub.add_option("--level", options->level,
                   "Compression-quality level, 1 to 100 percent (100 = uncompressed Bayer frames "
                   "at high speed)")
        ->check(StrictInteger())
        ->capture_default_str();
    sub.add_option("--control", options->controls,
                   "A control record NAME=E,A,C,MIN,MAX,DELTA,DEFAULT,CUR (repeatable): Enable, "
                   "AutoFg (automatic flags), AutoCb, minimum, maximum, step, default and current "
                   "value, as the driver keeps them; NAME is Brightness ... BackLightComp, Pan ... "
                   "Focus or Setting0 ... Setting19; every control not given is all zero")
        // One record per --control, so the frame files after it stay positional.
        ->allow_extra_args(false);
    sub.add_flag("--blank", options->blank,
                 "Blank the first frames after the format change, as the driver does");
    sub.add_option(
        "--register-log", options->registerLog,
        "Write every register write, one a line: 'A RRRR VV' (ASIC) or 'S RR VVVV' (sensor), hex");
    sub.add_option("-o,--output", options->output,
                   "File the pictures are written to, one after the other, as the driver delivers "
                   "them (RGB24 is bottom-up BGR); '-' for standard output; a name ending in .png "
                   "(with --format rgb24) writes upright PNG pictures, OUT, then OUT-0001.png ...")
        ->required();
    sub.add_option("frames", options->frames, "Raw frame files, in order ('-': standard input)")
        ->required();
    // The captured pointer keeps the options alive until the command runs, and the values are read
    // only then.
    return [options] { return RunConvert(*options); };
}

LUMACAP_COMMAND(convertCommand, "convert",
                "Convert raw frame files into pictures with the image library", SetupConvert);

}  // namespace
}  // namespace lumacap

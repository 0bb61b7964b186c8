// The test minidriver: recorders behind the twelve callbacks, a device request
// handler that does a minidriver's share of each request, and a DriverEntry.
#include "tests/driver/classlayer/testminidriver.h"

#include <cstring>

#include "driver/classlayer/classcontext.h"
#include "platform/kernel/clock.h"

namespace lumacap::test {

// ---------------------------------------------------------------------------
// Process-wide record
// ---------------------------------------------------------------------------

TestMinidriver& TestMinidriver::Instance()
{
    // Built on first use, with initialization that C++ makes thread-safe. The callbacks receive no
    // pointer to a test, so this one shared instance is how they find their script and where they
    // leave their records.
    static TestMinidriver instance;
    return instance;
}

// Prepares the recorder for the next test. Result reads config_ without taking the mutex, so call
// this only while no callback can be running.
void TestMinidriver::Reset(const TestMinidriverConfig& config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
    for (auto& c : calls_) c = 0;
    lastContext_ = nullptr;
    lastLower_ = nullptr;
    // Starts as success, so a run in which SelectSetting never reaches the selection call also
    // reads as success.
    lastSelect_ = STATUS_SUCCESS;
    // Stays pending until TestUninitialize records the outcome of its vendor request, which tells
    // "not sent" apart from a result.
    uninitializeVendor_ = STATUS_PENDING;
    log_.clear();
    configure_.clear();
    frames_.clear();
    for (auto& s : streams_) s.clear();
}

// Reads an atomic counter without the mutex, so a test can poll it while packets are still
// arriving.
int TestMinidriver::Calls(TestCallback callback) const
{
    return calls_[static_cast<int>(callback)].load();
}

// Returns a copy made under the lock, so the caller can walk it while callbacks go on appending to
// the original.
std::vector<TestCallback> TestMinidriver::Log() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<ConfigureCall> TestMinidriver::ConfigureCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configure_;
}

std::vector<RawFrameCall> TestMinidriver::RawFrames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

// Filled by the start, stop, allocate and free callbacks; for other callbacks the list is empty.
// Stream numbers of raw frames are kept in RawFrameCall instead.
std::vector<ULONG> TestMinidriver::StreamNumbers(TestCallback callback) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_[static_cast<int>(callback)];
}

void TestMinidriver::Record(TestCallback callback, MinidriverContext* context, PDEVICE_OBJECT lower)
{
    // The counter rises before the log entry is added, so a thread that waits on Calls may briefly
    // not find the matching entry in Log.
    calls_[static_cast<int>(callback)].fetch_add(1);
    // Null leaves the previous pointer in place. TestNewVideoFrame has no lower device to pass,
    // and must not wipe the one that an earlier callback recorded.
    if (context != nullptr) lastContext_ = context;
    if (lower != nullptr) lastLower_ = lower;
    // Leaves before the mutex is taken: ProcessUsbPacket runs with a spin lock held, where
    // blocking is not allowed, and an entry per packet would swamp the log.
    if (callback == TestCallback::ProcessUsbPacket || callback == TestCallback::NewVideoFrame) {
        return;  // per packet: counted only
    }
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(callback);
}

void TestMinidriver::RecordStream(TestCallback callback, ULONG streamNumber)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[static_cast<int>(callback)].push_back(streamNumber);
}

void TestMinidriver::RecordConfigure(ConfigureCall call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    configure_.push_back(std::move(call));
}

void TestMinidriver::RecordRawFrame(const RawFrameCall& call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(call);
}

NTSTATUS TestMinidriver::Result(TestCallback callback) const
{
    return config_.results[static_cast<int>(callback)];
}

namespace {

TestMinidriver& Recorder()
{
    return TestMinidriver::Instance();
}

// Selects `alternateSetting` of interface 0 from the copy Configure kept.
NTSTATUS SelectSetting(MinidriverContext* Context, int alternateSetting)
{
    TestMinidriverDevice* device = TestDeviceOf(Context);
    // No usable copy is held, for example after a Configure call with null arguments. This early
    // return is not passed to RecordSelect.
    if (device->InterfaceBytes == 0) return STATUS_INVALID_DEVICE_STATE;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(device->Interface);
    // Edits the stored copy in place; its length and pipe entries remain as Configure saved them,
    // so the request describes the same set of pipes with another setting number.
    info->AlternateSetting = static_cast<UCHAR>(alternateSetting);
    NTSTATUS status = SelectAlternateSetting(Context, info);
    Recorder().RecordSelect(status);
    return status;
}

// ---------------------------------------------------------------------------
// The callbacks
// ---------------------------------------------------------------------------

MinidriverInitialize TestInitialize;
// The pattern of the simple callbacks: record first, so that a call scripted to fail is still
// counted and logged, then return the status the test chose for it.
NTSTATUS TestInitialize(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context)
{
    Recorder().Record(TestCallback::Initialize, Context, LowerDevice);
    return Recorder().Result(TestCallback::Initialize);
}

MinidriverUninitialize TestUninitialize;
NTSTATUS TestUninitialize(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context)
{
    Recorder().Record(TestCallback::Uninitialize, Context, LowerDevice);
    // Undoes the mark set in SRB_INITIALIZE_DEVICE, so the device memory itself shows that this
    // callback ran.
    TestDeviceOf(Context)->Signature = 0;
    if (Recorder().Config().vendorRequestInUninitialize) {
        UCHAR value = 0;
        ULONG length = 1;
        // Same request, value and index as the read that ShapedDevice::Control counts, so a test
        // can compare this status with what reached the device. The status is only recorded; it
        // does not change what the callback returns.
        Recorder().RecordUninitializeVendor(
            VendorRequest(Context, 4, 0x14, 0x8140, &value, &length, TRUE));
    }
    return Recorder().Result(TestCallback::Uninitialize);
}

// DISPATCH_LEVEL, stream spin lock held: counts, frames, never waits.
MinidriverProcessUsbPacket TestProcessUsbPacket;
// Returns how many payload bytes to take from the packet, starting at DataOffset; 0 means none.
// Test packets carry a 4-byte header whose first byte is the frame number, so a 512-byte packet
// gives offset 4 and returns 508.
ULONG TestProcessUsbPacket(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context, PVOID FrameArea,
                           PUSBD_ISO_PACKET_DESCRIPTOR, PUCHAR, PUSBD_ISO_PACKET_DESCRIPTOR Packet,
                           PUCHAR PacketData, PUCHAR FrameComplete, PULONG PacketFlags,
                           PULONG DataOffset)
{
    Recorder().Record(TestCallback::ProcessUsbPacket, Context, LowerDevice);
    TestMinidriverDevice* device = TestDeviceOf(Context);
    const auto& flagsHook = Recorder().Config().packetFlags;
    // A failed packet adds no data and leaves InFrame alone, so an error in the middle of a frame
    // does not end that frame.
    if (!USBD_SUCCESS(Packet->Status)) return 0;
    if (Packet->Length == 0) {
        // The gap after a frame: the frame being filled is complete.
        if (device->InFrame) {
            // Cleared so that further empty packets in the same gap do not report the frame
            // complete again.
            device->InFrame = 0;
            *FrameComplete = 1;
            // An empty packet has no header, so the hook gets the number remembered from the last
            // packet with data.
            if (flagsHook) *PacketFlags |= flagsHook(device->FrameNumber, true);
        }
        return 0;
    }
    // Too short for the header; without this check the subtraction at the end would wrap to a huge
    // unsigned length.
    if (Packet->Length < 4) return 0;
    device->InFrame = 1;
    // One byte, so frame numbers run from 0 to 255 and then repeat.
    const ULONG frameNumber = PacketData[0];
    device->FrameNumber = frameNumber;
    if (flagsHook) *PacketFlags |= flagsHook(frameNumber, false);
    // The area remembers which frame filled it. Packets from frames 7, 7, 8 leave 7, then 7, then
    // 7 with kMixedFrameBit set. Masking the bit off before comparing keeps the first number
    // readable and lets later packets of frame 7 still match.
    if (FrameArea != nullptr) {
        auto* area = static_cast<PULONG>(FrameArea);
        if (*area == kNoFrameYet) {
            *area = frameNumber;
        } else if ((*area & ~kMixedFrameBit) != frameNumber) {
            *area |= kMixedFrameBit;
        }
    }
    *DataOffset = 4;
    return Packet->Length - 4;
}

// A request becomes the one the next frame fills: mark its area empty.
MinidriverNewVideoFrame TestNewVideoFrame;
VOID TestNewVideoFrame(MinidriverContext* Context, PVOID FrameArea, ULONG, PULONG)
{
    Recorder().Record(TestCallback::NewVideoFrame, Context, nullptr);
    // Without this mark, the first packet would be compared with whatever number a reused area
    // still held, and the frame could be flagged as mixed.
    if (FrameArea != nullptr) *static_cast<PULONG>(FrameArea) = kNoFrameYet;
}

MinidriverProcessRawVideoFrame TestProcessRawVideoFrame;
NTSTATUS TestProcessRawVideoFrame(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                                  PVOID FrameArea, PVOID OutBuffer, ULONG OutBufferSize,
                                  PVOID RawBuffer, ULONG RawBufferSize, ULONG PacketCount,
                                  PULONG DataUsed, ULONG RawBytes, ULONG StreamNumber)
{
    Recorder().Record(TestCallback::ProcessRawVideoFrame, Context, LowerDevice);
    RawFrameCall call;
    call.streamNumber = StreamNumber;
    // A null area also gives 0, which looks like frame number 0; check droppedNotice before
    // relying on this value.
    call.frameArea = FrameArea != nullptr ? *static_cast<PULONG>(FrameArea) : 0;
    call.packetCount = PacketCount;
    call.rawBytes = RawBytes;
    call.rawBufferSize = RawBufferSize;
    call.outBufferSize = OutBufferSize;
    // All three pointers must be null; a call that lacks just one of them is not recorded as a
    // drop notice.
    call.droppedNotice = FrameArea == nullptr && OutBuffer == nullptr && RawBuffer == nullptr;
    call.clockTicks = static_cast<int64_t>(platform::clock::Now());
    Recorder().RecordRawFrame(call);
    if (Recorder().Config().copyRawFrame && OutBuffer != nullptr && RawBuffer != nullptr &&
        DataUsed != nullptr) {
        // Clamped to the output buffer: 200000 raw bytes with room for 115200 copy 115200, and
        // DataUsed reports that smaller number. The copy happens even when the scripted result is
        // a failure.
        const ULONG bytes = RawBytes < OutBufferSize ? RawBytes : OutBufferSize;
        std::memcpy(OutBuffer, RawBuffer, bytes);
        *DataUsed = bytes;
    }
    return Recorder().Result(TestCallback::ProcessRawVideoFrame);
}

MinidriverStartCapture TestStartCapture;
NTSTATUS TestStartCapture(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                          ULONG StreamNumber)
{
    Recorder().Record(TestCallback::StartCapture, Context, LowerDevice);
    Recorder().RecordStream(TestCallback::StartCapture, StreamNumber);
    return Recorder().Result(TestCallback::StartCapture);
}

MinidriverStopCapture TestStopCapture;
NTSTATUS TestStopCapture(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context, ULONG StreamNumber)
{
    Recorder().Record(TestCallback::StopCapture, Context, LowerDevice);
    Recorder().RecordStream(TestCallback::StopCapture, StreamNumber);
    return Recorder().Result(TestCallback::StopCapture);
}

MinidriverConfigure TestConfigure;
NTSTATUS TestConfigure(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                       PUSBD_INTERFACE_INFORMATION InterfaceInfo,
                       PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG PipeCount, PUSHORT PipeRoles,
                       PUSB_DEVICE_DESCRIPTOR Device)
{
    Recorder().Record(TestCallback::Configure, Context, LowerDevice);
    TestMinidriverDevice* device = TestDeviceOf(Context);
    ConfigureCall call;
    call.lowerDevice = LowerDevice;
    call.pipeCount = PipeCount;
    // True only for the call with no interface, descriptors, roles or pipes. A partly null call is
    // recorded as false.
    call.nullArguments = InterfaceInfo == nullptr && Config == nullptr && PipeRoles == nullptr &&
                         Device == nullptr && PipeCount == 0;
    if (Config != nullptr) call.totalLength = Config->wTotalLength;
    if (Device != nullptr) call.idVendor = Device->idVendor;
    // Drops the saved interface, so a later SelectSetting fails with STATUS_INVALID_DEVICE_STATE
    // instead of reusing old pipe data.
    if (call.nullArguments) device->InterfaceBytes = 0;

    const TestMinidriverConfig& config = Recorder().Config();
    if (InterfaceInfo != nullptr) {
        for (ULONG j = 0; j < InterfaceInfo->NumberOfPipes; ++j) {
            // Pipes is declared with one element but the block continues past it, so the entries
            // are reached by pointer arithmetic from the first.
            PUSBD_PIPE_INFORMATION pipe = &InterfaceInfo->Pipes[0] + j;
            // Written into the caller's block before the pipe is recorded and the block is copied,
            // so the class layer, the record and the saved copy agree. Zero keeps the size that
            // came in.
            if (config.maximumTransferSize != 0)
                pipe->MaximumTransferSize = config.maximumTransferSize;
            call.pipes.push_back(*pipe);
        }
        // Length covers the trailing pipe entries, which sizeof the structure would miss. A block
        // larger than the device's buffer is not saved.
        const ULONG bytes = InterfaceInfo->Length;
        if (bytes <= sizeof(device->Interface)) {
            std::memcpy(device->Interface, InterfaceInfo, bytes);
            device->InterfaceBytes = bytes;
        }
    }
    if (PipeRoles != nullptr) {
        for (ULONG j = 0; j < PipeCount; ++j) {
            // Pipes beyond the configured list get role 0: one configured role and three pipes
            // give that role, 0, 0.
            PipeRoles[j] = j < config.pipeRoles.size() ? config.pipeRoles[j] : 0;
        }
    }
    Recorder().RecordConfigure(std::move(call));
    return Recorder().Result(TestCallback::Configure);
}

MinidriverSaveState TestSaveState;
NTSTATUS TestSaveState(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context)
{
    Recorder().Record(TestCallback::SaveState, Context, LowerDevice);
    return Recorder().Result(TestCallback::SaveState);
}

MinidriverRestoreState TestRestoreState;
NTSTATUS TestRestoreState(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context)
{
    Recorder().Record(TestCallback::RestoreState, Context, LowerDevice);
    return Recorder().Result(TestCallback::RestoreState);
}

MinidriverAllocateBandwidth TestAllocateBandwidth;
// Each failure returns before RawFrameSize is written, so the caller's value changes only on
// success.
NTSTATUS TestAllocateBandwidth(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                               PULONG RawFrameSize, PKSDATAFORMAT, ULONG StreamNumber)
{
    Recorder().Record(TestCallback::AllocateBandwidth, Context, LowerDevice);
    Recorder().RecordStream(TestCallback::AllocateBandwidth, StreamNumber);
    const TestMinidriverConfig& config = Recorder().Config();
    NTSTATUS status = Recorder().Result(TestCallback::AllocateBandwidth);
    if (!NT_SUCCESS(status)) return status;
    // A negative setting means "do not select". Only stream 0 switches, because the streams share
    // interface 0 and a second selection would disturb the first.
    if (config.alternateSetting >= 0 && StreamNumber == 0) {
        status = SelectSetting(Context, config.alternateSetting);
        if (!NT_SUCCESS(status)) return status;
    }
    *RawFrameSize = config.rawFrameSize;
    return status;
}

MinidriverFreeBandwidth TestFreeBandwidth;
NTSTATUS TestFreeBandwidth(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                           ULONG StreamNumber)
{
    Recorder().Record(TestCallback::FreeBandwidth, Context, LowerDevice);
    Recorder().RecordStream(TestCallback::FreeBandwidth, StreamNumber);
    // Setting 0 needs no return trip, hence > 0 here but >= 0 when allocating. A failed selection
    // shows up through RecordSelect, not in this callback's result.
    if (Recorder().Config().alternateSetting > 0 && StreamNumber == 0) SelectSetting(Context, 0);
    return Recorder().Result(TestCallback::FreeBandwidth);
}

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------

constexpr LONG kWidth = 320;
constexpr LONG kHeight = 240;
// I420 stores a full-size luma plane and two quarter-size chroma planes, 12 bits per pixel: 320 *
// 240 * 3 / 2 = 115200 bytes.
constexpr DWORD kImageBytes = kWidth * kHeight * 3 / 2;
// In units of 100 ns: 333333 is about 33.3 ms, or 30 frames per second.
constexpr REFERENCE_TIME kFrameInterval = 333333;

KS_VIDEOINFOHEADER VideoInfo()
{
    KS_VIDEOINFOHEADER info{};
    info.rcSource = {0, 0, kWidth, kHeight};
    info.rcTarget = {0, 0, kWidth, kHeight};
    // Bits per second at 30 frames: 115200 * 8 * 30 = 27648000. Keep the 30 in step with
    // kFrameInterval.
    info.dwBitRate = kImageBytes * 8 * 30;
    info.AvgTimePerFrame = kFrameInterval;
    info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kWidth;
    info.bmiHeader.biHeight = kHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 12;
    info.bmiHeader.biCompression = KsFourCC('I', '4', '2', '0');
    info.bmiHeader.biSizeImage = kImageBytes;
    return info;
}

KS_DATARANGE_VIDEO MakeRange()
{
    KS_DATARANGE_VIDEO range{};
    range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    range.DataRange.SampleSize = kImageBytes;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    range.DataRange.SubFormat = MEDIASUBTYPE_I420;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.bFixedSizeSamples = TRUE;
    range.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.ConfigCaps.InputSize = {kWidth, kHeight};
    // Minimum and maximum are equal here and for the interval below, so the range offers exactly
    // one size and one rate.
    range.ConfigCaps.MinOutputSize = {kWidth, kHeight};
    range.ConfigCaps.MaxOutputSize = {kWidth, kHeight};
    range.ConfigCaps.MinFrameInterval = kFrameInterval;
    range.ConfigCaps.MaxFrameInterval = kFrameInterval;
    range.VideoInfoHeader = VideoInfo();
    return range;
}

// One range per stream; the arrays hold pointers, as the stream class wants.
KS_DATARANGE_VIDEO g_range = MakeRange();
// Static storage, because SRB_GET_STREAM_INFO hands out this array by pointer and it must outlive
// the request.
PKSDATAFORMAT g_formats[1] = {&g_range.DataRange};

// ---------------------------------------------------------------------------
// Device requests
// ---------------------------------------------------------------------------

VOID CompleteOwn(PHW_STREAM_REQUEST_BLOCK Srb, NTSTATUS Status)
{
    // Set before the notification, which gives the request block back; it must not be touched
    // afterwards.
    Srb->Status = Status;
    StreamClassDeviceNotification(DeviceRequestComplete, Srb->HwDeviceExtension, Srb);
}

// Answers with the single fixed format when the three GUIDs match. Size and frame rate in the
// caller's range are not compared.
NTSTATUS Intersect(PHW_STREAM_REQUEST_BLOCK Srb)
{
    PSTREAM_DATA_INTERSECT_INFO info = Srb->CommandData.IntersectInfo;
    const KSDATARANGE* range = info->DataRange;
    if (range == nullptr || !IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_VIDEO) ||
        !IsEqualGUID(range->SubFormat, MEDIASUBTYPE_I420) ||
        !IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
        return STATUS_NO_MATCH;
    }
    const ULONG bytes = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    // A zero-size buffer is a size query: the needed byte count goes back with
    // STATUS_BUFFER_OVERFLOW, so the caller can allocate and ask again. A non-zero buffer that is
    // too small gets an error without the count.
    if (info->SizeOfDataFormatBuffer == 0) {
        Srb->ActualBytesTransferred = bytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (info->SizeOfDataFormatBuffer < bytes) return STATUS_BUFFER_TOO_SMALL;
    KS_DATAFORMAT_VIDEOINFOHEADER format = TestMinidriverFormat();
    std::memcpy(info->DataFormatBuffer, &format, bytes);
    Srb->ActualBytesTransferred = bytes;
    return STATUS_SUCCESS;
}

// Designated initializers must follow the order in which the structure declares its members.
const MinidriverCallbackTable kTable = {
    .Signature = 0,
    .Initialize = TestInitialize,
    .Uninitialize = TestUninitialize,
    .ProcessUsbPacket = TestProcessUsbPacket,
    .NewVideoFrame = TestNewVideoFrame,
    .ProcessRawVideoFrame = TestProcessRawVideoFrame,
    .StartCapture = TestStartCapture,
    .StopCapture = TestStopCapture,
    .Configure = TestConfigure,
    .SaveState = TestSaveState,
    .RestoreState = TestRestoreState,
    .AllocateBandwidth = TestAllocateBandwidth,
    .FreeBandwidth = TestFreeBandwidth,
};

}  // namespace

// A separate copy for use outside the unnamed namespace; the address given to RegisterMinidriver
// is that of kTable.
const MinidriverCallbackTable kTestMinidriverTable = kTable;

const KS_DATARANGE_VIDEO& TestMinidriverDataRange()
{
    return g_range;
}

KS_DATAFORMAT_VIDEOINFOHEADER TestMinidriverFormat()
{
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat = g_range.DataRange;
    // The header copied from the range carries the range's larger size, so it is replaced with the
    // size of the format structure.
    format.DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    format.VideoInfoHeader = VideoInfo();
    return format;
}

// PASSIVE_LEVEL, every device request.
VOID TestMinidriverReceivePacket(PHW_STREAM_REQUEST_BLOCK Srb)
{
    PDEVICE_OBJECT lower = nullptr;
    // The first of two calls for a request: this one supplies the context, and the one after the
    // switch follows the minidriver's own work. Cases that use CompleteOwn return early, so the
    // request is not completed and then passed on again.
    MinidriverContext* ctx = ClassReceiveDeviceRequest(Srb, &lower, FALSE);
    const TestMinidriverConfig& config = TestMinidriver::Instance().Config();

    switch (Srb->Command) {
        case SRB_INITIALIZE_DEVICE:
            TestDeviceOf(ctx)->Signature = kTestMinidriverSignature;
            // Done before the closing call, so the callback table is already registered when the
            // class layer carries on with initialization.
            RegisterMinidriver(ctx, &kTable, config.version, config.controlFlags);
            break;

        case SRB_GET_STREAM_INFO: {
            // The minidriver's part: each stream's formats.
            const ULONG streams = ClassDeviceContextOf(ctx)->NumberOfStreams;
            PHW_STREAM_INFORMATION info = &Srb->CommandData.StreamBuffer->StreamInfo;
            for (ULONG i = 0; i < streams; ++i) {
                info[i].NumberOfFormatArrayEntries = 1;
                info[i].StreamFormatsArray = g_formats;
            }
            break;
        }

        case SRB_INITIALIZATION_COMPLETE:
            CompleteOwn(Srb, STATUS_SUCCESS);
            return;

        case SRB_GET_DATA_INTERSECTION:
            // Intersect runs first and sets ActualBytesTransferred, so the count is in place when
            // the completion is signalled.
            CompleteOwn(Srb, Intersect(Srb));
            return;

        case SRB_GET_DEVICE_PROPERTY:
        case SRB_SET_DEVICE_PROPERTY:
            CompleteOwn(Srb, STATUS_NOT_IMPLEMENTED);
            return;

        default:
            break;
    }
    ClassReceiveDeviceRequest(Srb, nullptr, TRUE);
}

// Passes the sizes of the per-device and per-frame memory the callbacks use. The frame area must
// hold at least a ULONG, since the packet and frame callbacks access it through a PULONG.
NTSTATUS TestMinidriverDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return RegisterClassAdapter(DriverObject, RegistryPath, sizeof(TestMinidriverDevice),
                                kTestFrameAreaBytes, TestMinidriverReceivePacket);
}

}  // namespace lumacap::test

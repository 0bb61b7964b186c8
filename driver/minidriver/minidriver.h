// Operations shared between the camera minidriver's files: the lifecycle
// callbacks and the bring-up (lifecycle.cpp), frame processing and the still
// picture (rawframe.cpp), capture start and stop (capture.cpp), the device
// request handler and the properties (their own files). The record itself is
// in minidrivercontext.h.
//
// Everything here runs at PASSIVE_LEVEL unless its comment says otherwise.
#pragma once

#include "driver/minidriver/minidrivercontext.h"

// ---------------------------------------------------------------------------
// Registration (driverentry.cpp, lifecycle.cpp)
// ---------------------------------------------------------------------------

// The driver's entry point (driverentry.cpp): registers the adapter. C
// linkage: the system's loader finds the image's entry by this name.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Bytes of the minidriver's area behind every request's FrameRequest.
#define MINIDRIVER_REQUEST_AREA_SIZE 4

// The adapter's HwReceivePacket: every device request of the adapter.
VOID ReceiveDeviceRequest(PHW_STREAM_REQUEST_BLOCK Srb);

// Registers the minidriver's callback table (version 0x200, ControlFlags
// SameStillFormat | DeviceEvents) for the device of Context and clears the
// sensor setting record. Called while SRB_INITIALIZE_DEVICE is handled, before
// the request is handed to the class layer.
VOID RegisterCameraCallbacks(MinidriverContext* Context);

// ---------------------------------------------------------------------------
// Lifecycle callbacks (lifecycle.cpp), slots of the callback table
// ---------------------------------------------------------------------------

MinidriverInitialize Initialize;
MinidriverUninitialize Uninitialize;
MinidriverNewVideoFrame NewVideoFrame;  // does nothing; any IRQL
MinidriverConfigure Configure;
MinidriverSaveState SaveState;
MinidriverRestoreState RestoreState;
MinidriverAllocateBandwidth AllocateBandwidth;
MinidriverFreeBandwidth FreeBandwidth;

// Tries the alternate settings 1, 2, 3 of interface 0 on the saved interface
// copy, stopping at the first that is selected. The device must answer
// before each attempt: STATUS_DEVICE_NOT_CONNECTED before the first, else the
// last attempt's failure. STATUS_INSUFFICIENT_RESOURCES when all three fail.
NTSTATUS SelectBandwidth(MinidriverContext* Context);

// Selects alternate setting 0 on the saved interface copy when the device
// answers; STATUS_DEVICE_NOT_CONNECTED otherwise.
NTSTATUS ReleaseBandwidth(MinidriverContext* Context);

// Reads every description the driver keeps in the registry: controls,
// compression steps, the AllotBandWidth option, frame rates, formats (when
// both tables exist) and the power options.
VOID LoadConfiguration(MinidriverContext* Context);

// Saves AutoFg and CurVal of every control, the compression steps and the
// frame-rate selections.
VOID SaveConfiguration(MinidriverContext* Context);

// Device identity and setting files, EEPROM, firmware, the "DSP_INIT" /
// library / "LIB_DSP_INIT" (/ "AC_LINK") programming and the still-button
// latch. Callers set BringUpBusy around it and DspReady after it.
VOID DeviceBringUp(MinidriverContext* Context);

// Clears the still-button latch: the remembered button level becomes up, and
// the button's register is cleared the way SnapshotPos wires it.
VOID ClearStillButtonLatch(MinidriverContext* Context);

// ---------------------------------------------------------------------------
// Pictures (rawframe.cpp)
// ---------------------------------------------------------------------------

// FormatId values: output format by bus speed.
enum CameraFormatId : LONG {
    FormatIdI420FullSpeed = 18,
    FormatIdRgb24FullSpeed = 19,
    FormatIdYuy2FullSpeed = 20,
    FormatIdI420HighSpeed = 27,
    FormatIdRgb24HighSpeed = 28,
    FormatIdYuy2HighSpeed = 29,
    FormatIdReserved6 = 30,  // no stream format maps to these
    FormatIdReserved7 = 31,
};

// The ResolutionIndex of any size outside the fixed list.
#define RESOLUTION_INDEX_OTHER 10

// ResolutionIndex of a picture size (1280 x 800 gets RESOLUTION_INDEX_OTHER).
LONG ResolutionIndexFromSize(LONG Width, LONG Height);

// Width and height of a ResolutionIndex; RESOLUTION_INDEX_OTHER (and any
// index outside the table) gives FrameWidth x FrameHeight of the open format.
VOID PictureDimensions(const MinidriverContext* Context, LONG ResolutionIndex, PLONG Width,
                       PLONG Height);

// Bytes of one picture for (FormatId, ResolutionIndex) of the open format;
// 0 for a pair outside the size table (a full-speed id at index 5, 6, 8 or 9,
// a reserved id, an unknown id).
ULONG PictureSize(const MinidriverContext* Context, LONG FormatId, LONG ResolutionIndex);

// The image library's output format code of a FormatId (1 RGB24, 2 planar
// 4:2:0, 3 packed 4:2:2, 4 and 5 the reserved ids); 0 for an unknown id.
LONG LibraryFormatCode(LONG FormatId);

// Frames per second of a frame interval in 100 ns units; 0 for an interval of
// 0 or less (a format that names no rate).
LONG FrameRateFromInterval(LONGLONG AvgTimePerFrame);

// Slot 5: one finished raw frame into the picture the client asked for.
// PASSIVE_LEVEL on the frame thread, one frame at a time per device.
MinidriverProcessRawVideoFrame ProcessRawVideoFrame;

// Still picture property value layout (byte offsets within the value).
#define STILL_VALUE_STATUS 24
#define STILL_VALUE_IMAGE_TYPE 25
#define STILL_VALUE_RESOLUTION 26
#define STILL_VALUE_HEIGHT 28
#define STILL_VALUE_WIDTH 32
#define STILL_VALUE_LENGTH 36
#define STILL_VALUE_PICTURE 40

// Still picture status byte.
enum StillPictureStatus : UCHAR {
    StillPictureCopied = 0,
    StillPictureTimedOut = 1,
    StillPictureBusy = 2,
    StillPictureNoBuffer = 3,
    StillPictureNotRunning = 4,
};

// Bytes the still picture property needs and always reports:
// ImageBufferSize + 40.
ULONG StillPictureValueSize(const MinidriverContext* Context);

// The still picture property (get). Value holds ValueLength bytes, the
// KSPROPERTY header first; the caller has checked ValueLength against
// StillPictureValueSize. Waits up to 5 s for the next picture of the running
// capture stream. *ActualBytes = StillPictureValueSize in every case.
// STATUS_TIMEOUT when no picture came, else STATUS_SUCCESS (the status byte
// tells the rest).
NTSTATUS GetStillPicture(MinidriverContext* Context, PUCHAR Value, ULONG ValueLength,
                         PULONG ActualBytes);

// ---------------------------------------------------------------------------
// Capture start and stop (capture.cpp), slots 6 and 7
// ---------------------------------------------------------------------------

MinidriverStartCapture StartCapture;
MinidriverStopCapture StopCapture;

// ---------------------------------------------------------------------------
// Device requests, properties, debug commands
// ---------------------------------------------------------------------------

// The stream request hooks installed in the capture stream object at
// SRB_OPEN_STREAM (devicerequests.cpp). The data hook leaves every request to
// the class layer; the control hook handles the state, format and
// dropped-frame requests and completes what it handled.
MinidriverStreamRequestHandler ReceiveStreamData;
MinidriverStreamRequestHandler ReceiveStreamControl;

// The control hook's work without the completion: TRUE when the request was
// handled (its status set), FALSE when the class layer is to handle it.
// Called as the stream class driver delivers the request (PASSIVE_LEVEL for
// every request that touches the device).
BOOLEAN HandleStreamControl(PHW_STREAM_REQUEST_BLOCK Srb, MinidriverContext* Context);

// Data ranges of the capture pin (datarange.cpp). Driver-wide records written
// at SRB_GET_STREAM_INFO and at capture stop, read by the stream class driver
// and by MatchFormat.
#define MAX_DATA_RANGES 50

// Rebuilds the data ranges from the format descriptions of the bus speed in
// use and gives them the frame intervals of its frame-rate descriptions.
// Returns the number of ranges (0 when the speed's format table is absent).
ULONG BuildDataRanges(MinidriverContext* Context);
// The published ranges, by pointer, and their count.
PKSDATAFORMAT* DataRangeArray();
ULONG DataRangeCount();
// Every range whose size equals an entry of Table gets AvgTimePerFrame =
// 10,000,000 / the entry's current rate (rate index 0 when the index is not
// below the count; entries whose rate is 0 are skipped).
VOID ApplyFrameIntervals(const FrameRateDescription* Table, ULONG Entries);

// FormatId of a capture subformat at a bus speed (YUY2 for anything that is
// neither I420 nor RGB24: only the three published subformats get here).
LONG FormatIdFromSubFormat(const GUID& SubFormat, BOOLEAN HighSpeed);

// Searches the ranges for Format (major format, subformat, specifier, width,
// height, biSizeImage). Stream numbers above 1 and formats too short to hold
// a video info header never match. With Commit TRUE a match also sets
// FormatId and MaxRawFrameBytes.
BOOLEAN MatchFormat(const KSDATAFORMAT* Format, ULONG StreamNumber, MinidriverContext* Context,
                    BOOLEAN Commit);

// SRB_GET_DATA_INTERSECTION: the caller's range against the ranges of its
// stream; writes the chosen format. *ActualBytes as the request reports it.
NTSTATUS GetDataIntersection(MinidriverContext* Context, PSTREAM_DATA_INTERSECT_INFO Info,
                             PULONG ActualBytes);

// The six device property sets (properties.cpp), published in the stream
// header. Driver-wide; their item support and value ranges are refreshed from
// the control entries by RefreshPropertyTables at every SRB_GET_STREAM_INFO.
#define DEVICE_PROPERTY_SET_COUNT 6

// The driver's two private sets: twenty custom controls (ids 0 to 19, the
// custom control entries) and the custom commands.
// {A7974C56-A77E-4B90-8CBF-1C71EC301000}
inline constexpr GUID PROPSETID_CUSTOM_CONTROLS = {
    0xA7974C56, 0xA77E, 0x4B90, {0x8C, 0xBF, 0x1C, 0x71, 0xEC, 0x30, 0x10, 0x00}};
// {EB9639A2-9773-4AF4-AF2B-3032DC221000}
inline constexpr GUID PROPSETID_CUSTOM_COMMANDS = {
    0xEB9639A2, 0x9773, 0x4AF4, {0xAF, 0x2B, 0x30, 0x32, 0xDC, 0x22, 0x10, 0x00}};

PKSPROPERTY_SET DevicePropertySets();
VOID RefreshPropertyTables(MinidriverContext* Context);

// SRB_GET_DEVICE_PROPERTY / SRB_SET_DEVICE_PROPERTY: dispatch by set GUID.
// Returns the request's status; *ActualBytes the bytes reported. A value
// buffer shorter than an item needs is never read or written past
// (STATUS_BUFFER_TOO_SMALL).
NTSTATUS GetDeviceProperty(MinidriverContext* Context, PSTREAM_PROPERTY_DESCRIPTOR Descriptor,
                           PULONG ActualBytes);
NTSTATUS SetDeviceProperty(MinidriverContext* Context, PSTREAM_PROPERTY_DESCRIPTOR Descriptor,
                           PULONG ActualBytes);

// The custom Setting19 output: bit 5 of ASIC registers 0x8175, then 0x8173,
// set for a nonzero Value and cleared for 0 (read, modify, write each).
// Register failures are not reported.
VOID ProgramOutputSwitch(MinidriverContext* Context, LONG Value);

// Custom command set {EB9639A2-9773-4AF4-AF2B-3032DC221000} (customcommands.cpp).
// Value is the property's value buffer (ValueLength bytes, the KSPROPERTY
// header first).
NTSTATUS GetCustomCommand(MinidriverContext* Context, ULONG Id, PUCHAR Value, ULONG ValueLength,
                          PULONG ActualBytes);
NTSTATUS SetCustomCommand(MinidriverContext* Context, ULONG Id, PUCHAR Value, ULONG ValueLength,
                          PULONG ActualBytes);

// The still button, sensed the way SnapshotPos wires it: TRUE for a press
// (for the level wirings only the change from up to down). Not pressed in D3
// or when the read fails.
BOOLEAN ReadStillButton(MinidriverContext* Context);
// With SnapshotPos 1: writes 0 to the latch register 0xFFC and waits 50 ms.
// Other wirings have no latch to clear.
VOID ClearSnapshotLatch(MinidriverContext* Context);

// Debug commands 50 to 55 (debugcommands.cpp): register, register batch and
// EEPROM access for a diagnostic tool, outcomes also in the product key's
// Debug subkeys.
NTSTATUS GetDebugCommand(MinidriverContext* Context, ULONG Id, PUCHAR Value, ULONG ValueLength,
                         PULONG ActualBytes);
NTSTATUS SetDebugCommand(MinidriverContext* Context, ULONG Id, PUCHAR Value, ULONG ValueLength,
                         PULONG ActualBytes);

// Power management and selective suspend (power.cpp). The timers count in
// seconds; nothing is armed unless NBSelectiveSuspend is 1.
// InitializePowerState: SRB_INITIALIZE_DEVICE (timers and DPCs set up once
// per device extension, time-outs 90 s, flags cleared). PASSIVE_LEVEL.
VOID InitializePowerState(MinidriverContext* Context);
// Any IRQL up to DISPATCH_LEVEL. DeviceStatus 1 (the product key only at
// PASSIVE_LEVEL).
VOID ArmIdleTimer(MinidriverContext* Context, LONG Seconds);
VOID ArmRetryTimer(MinidriverContext* Context, LONG Seconds);
VOID CancelPowerTimers(MinidriverContext* Context);
// Up to DISPATCH_LEVEL: queue the idle notification / end the idle request
// or queue the wake-up; CancelIdle cancels the outstanding idle IRP.
VOID RequestIdle(MinidriverContext* Context);
VOID RequestWake(MinidriverContext* Context);
VOID CancelIdle(MinidriverContext* Context);
// SRB_NOTIFY_IDLE_STATE's part (toggles IdleNotified). PASSIVE_LEVEL.
VOID NotifyIdleState(MinidriverContext* Context);
// After a change to D0: the idle timer when the device is not in use.
VOID PowerUpCheckIdle(MinidriverContext* Context);
// SRB_UNINITIALIZE_DEVICE: timers cancelled, DPCs flushed, the idle
// notification cancelled when CancelNotification, queued power work waited
// for (at most 5 s). PASSIVE_LEVEL.
VOID StopPowerManagement(MinidriverContext* Context, BOOLEAN CancelNotification);

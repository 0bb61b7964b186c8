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

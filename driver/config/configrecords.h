// The records the configuration store fills: control, format, frame-rate and
// quality descriptions, the device type values, the EEPROM information block
// and defect list, and the sensor setting file with its section index.
//
// Records that live inside the MinidriverContext are defined here so that
// minidrivercontext.h can hold them by value; driver-wide records (device type
// values, frame-rate tables, setting files) are defined here and instantiated
// once in the configuration store (registry.h declares them).
//
// This header includes only the platform and the image library's record
// header, so the minidriver's context header may include it.
#pragma once

#include "driver/imagelib/imglib.h"  // ControlDescription, format table layout
#include "platform/kernel/ntbase.h"

// ---------------------------------------------------------------------------
// Controls
// ---------------------------------------------------------------------------

#define PROCAMP_CONTROL_COUNT 9
#define CAMERA_CONTROL_COUNT 7
#define CUSTOM_CONTROL_COUNT 20

// Custom entries the store treats specially.
#define CUSTOM_FORCED_MANUAL_FIRST 17  // Setting17: forced manual after a stream open
#define CUSTOM_PICTURE_PATH 18         // Setting18: forced likewise
#define CUSTOM_OUTPUT_SWITCH 19        // Setting19: copied into OutputSwitchValue

// Control flags as exchanged with the client (KSPROPERTY_*_FLAGS_AUTO/MANUAL).
#define CONTROL_FLAG_AUTO 1
#define CONTROL_FLAG_MANUAL 2

// ---------------------------------------------------------------------------
// Format, frame-rate and quality descriptions
// ---------------------------------------------------------------------------

#define FORMAT_SIZE_SLOTS 20     // ten sizes: width / 8, height / 8
#define FORMAT_MAX_SIZES 10      // FormatNum is 0 .. 10
#define FORMAT_TABLE_ENTRIES 5   // per bus speed
#define FRAME_RATE_ENTRIES 10    // per bus speed
#define FRAME_RATE_MAX_RATES 10  // RateCount is 1 .. 10 when in use
#define QUALITY_MAX_STEPS 10     // StepCount is 1 .. 10

// Format ids of a FormatDescription.
#define FORMAT_ID_RGB24 1
#define FORMAT_ID_I420 2
#define FORMAT_ID_YUY2 3

// One picture format. Size k (k < FormatNum) is FormatSize[2k] * 8 by
// FormatSize[2k + 1] * 8 pixels. After a load FormatNum is at most
// FORMAT_MAX_SIZES; an entry with another FormatID is ignored by its users.
struct FormatDescription {
    ULONG FormatID;
    ULONG FormatNum;
    ULONG FormatSize[FORMAT_SIZE_SLOTS];
};
static_assert(sizeof(FormatDescription) == IMGLIB_FORMAT_ENTRY_ULONGS * sizeof(ULONG),
              "FormatDescription is the library's format table entry");
static_assert(FORMAT_TABLE_ENTRIES == IMGLIB_FORMAT_TABLE_ENTRIES);

// The frame rates of one picture size. In use when DimenX, DimenY and
// RateCount are all nonzero. After a load RateCount is at most
// FRAME_RATE_MAX_RATES, RateIndex is below RateCount (or 0), and every rate
// within RateCount is nonzero; an entry that cannot be made so is not in use.
struct FrameRateDescription {
    ULONG DimenX;
    ULONG DimenY;
    ULONG RateCount;
    ULONG RateIndex;
    LONGLONG Rates[FRAME_RATE_MAX_RATES];  // frames per second, fastest first
};
static_assert(sizeof(FrameRateDescription) == 96);

// Compression quality levels, in hundredths of a percent (10000 = 100 %),
// highest first. After a load StepCount is 1 .. 10 and StepIndex below it.
struct QualitySteps {
    LONG StepCount;
    LONG StepIndex;
    LONG Levels[QUALITY_MAX_STEPS];
};
static_assert(sizeof(QualitySteps) == 48);

// ---------------------------------------------------------------------------
// Device information
// ---------------------------------------------------------------------------

// Driver-wide: the values of the last bring-up hold for every device.
struct DeviceTypeInfo {
    ULONG CamSensorVendor;  // first hexadecimal digit of the setting-file names
    ULONG CamMajorType;     // second
    ULONG CamSubType;       // third
    ULONG CamAudioSupport;  // fourth
    ULONG SnapshotPos;      // still-button mode 0, 1 or 2 (1 when not configured)
    ULONG BusSpeed;         // 1 = full speed, 2 = high speed
};
static_assert(sizeof(DeviceTypeInfo) == 24);

#define BUS_SPEED_FULL 1
#define BUS_SPEED_HIGH 2

#define EEPROM_NAME_UNITS 64
#define EEPROM_BLOCK_BYTES 18

// The identification read from the device's EEPROM at every bring-up.
struct EepromInfo {
    UCHAR Valid;  // 1 when the header carried the signature
    USHORT IdVendor;
    USHORT IdProduct;
    WCHAR Name[EEPROM_NAME_UNITS];  // zero-terminated
    UCHAR Block[EEPROM_BLOCK_BYTES];
    UCHAR InterfaceCount;  // bNumInterfaces for the current bus speed
    UCHAR AudioLink;       // 1 when Valid and InterfaceCount is 3
};

#define DEFECT_LIST_CAPACITY 256
#define DEFECT_PROGRAMMED_SLOTS 64
#define DEFECT_FRAME_WIDTH 640

// Defective pixels, as indices into a 640-pixel-wide frame counted row by row.
struct DefectList {
    ULONG Count;  // 0 .. 256
    ULONG Positions[DEFECT_LIST_CAPACITY];
};

// ---------------------------------------------------------------------------
// Sensor setting file
// ---------------------------------------------------------------------------

#define SETTING_PATH_BYTES 300
#define SETTING_PATH_UNITS (SETTING_PATH_BYTES / sizeof(WCHAR))
#define SETTING_SLOT_BYTES 64  // a name or token of at most 63 bytes and its zero
#define SETTING_MAX_OPERANDS 3

// Largest code image the download can address: the chunk offset travels in
// the 16-bit wIndex, so a larger image would wrap and overwrite the start of
// the device's code memory.
#define CODE_IMAGE_MAX_BYTES 65536

struct SectionEntry {
    CHAR Name[SETTING_SLOT_BYTES];  // zero-filled after the name
    const CHAR* Body;               // first byte after the section's "]"
    ULONG Length;                   // bytes of the body
};

// Driver-wide: one record shared by all devices, written only during a bring-up.
struct SettingFiles {
    WCHAR CodePath[SETTING_PATH_UNITS];  // zero-terminated
    WCHAR TextPath[SETTING_PATH_UNITS];
    PUCHAR CodeImage;  // non-paged pool, or null
    PCHAR Text;        // non-paged pool, followed by one zero byte, or null
    ULONG CodeSize;
    ULONG TextSize;  // without the added zero byte
    LONG SectionCount;
    SectionEntry* Sections;  // non-paged pool, or null
};

// One command line of a section body.
struct SettingLine {
    CHAR Keyword[SETTING_SLOT_BYTES];
    CHAR Operands[SETTING_MAX_OPERANDS][SETTING_SLOT_BYTES];
    ULONG OperandCount;  // 0 .. 3
};

// Where ReadSettingLine goes on from: Next up to End (End is one past the last
// byte; a zero byte before End also ends the text).
struct SettingCursor {
    const CHAR* Next;
    const CHAR* End;
};

// The configuration store: everything the driver keeps outside its memory.
//
//   registryaccess.cpp    the eight registry operations and the key names
//   controls.cpp          control descriptions: load and save in three steps
//   descriptions.cpp      format, frame-rate and quality descriptions
//   settingtext.cpp       setting text: tokeniser, command lines, commands
//   settingfiles.cpp      setting-file names, loading, section index, ApplySection
//   sectionchoice.cpp     sections chosen at capture start from format and controls
//   eeprom.cpp            EEPROM reads, the information block, the defect list
//   deviceinfo.cpp        device type values, bus speed, firmware, code image,
//                         audio link, buffer sizes, published status and versions
//
// Everything here runs at PASSIVE_LEVEL on the request path (registry, file
// and register access all wait) and takes no lock: the minidriver serialises
// its calls per device, and register accesses are serialised by the register
// access mark. Driver-wide records (CameraDeviceType, CameraSettingFiles and
// the two frame-rate tables) are written only during a device bring-up or a
// configuration load.
//
// Missing configuration never fails a caller: reads give their defaults (or
// leave the destination as it was) and writes into keys that do not exist
// are dropped without a word.
#pragma once

#include "driver/config/configrecords.h"
#include "driver/minidriver/minidrivercontext.h"

// ---------------------------------------------------------------------------
// Key layout
// ---------------------------------------------------------------------------

// The product key and its debug subkeys (absolute paths, trailing backslash).
#define PRODUCT_KEY_PATH u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda\\V7300\\"
#define PRODUCT_DEBUG_REGISTER_KEY_PATH PRODUCT_KEY_PATH u"Debug\\RegisterAddr\\"
#define PRODUCT_DEBUG_EEPROM_KEY_PATH PRODUCT_KEY_PATH u"Debug\\EEPROM\\"

// The one subkey of the driver key the driver creates (volatile).
#define SENSOR_SETTING_SUBKEY u"SensorSetting"

// ---------------------------------------------------------------------------
// Registry access (registryaccess.cpp). PASSIVE_LEVEL; every call opens and
// closes its own keys and holds nothing between calls.
//
// Subkey is relative to the device's driver key (the key IoOpenDeviceRegistryKey
// gives for Context->LowerDevice, the physical device object, with
// PLUGPLAY_REGKEY_DRIVER); u"" names the driver key itself.
//
// Integer read: the value's data bytes, byte i shifted left by 8 * (i mod 4),
// summed with 32-bit wrap-around, whatever the registry type. No data bytes
// read as 0; more than 8 data bytes do not fit and read as the default.
// ---------------------------------------------------------------------------

LONG ReadDeviceDword(MinidriverContext* Context, PCWSTR Subkey, PCWSTR ValueName, LONG Default);
// Copies at most Size data bytes into Buffer; the bytes past the stored length,
// and the whole buffer on failure, stay as they were (callers clear it first).
// A stored value longer than Size is truncated to its first Size bytes.
VOID ReadDeviceBinary(MinidriverContext* Context, PCWSTR Subkey, PCWSTR ValueName, PVOID Buffer,
                      ULONG Size);
// The subkey is opened, never created; failures are silent.
VOID WriteDeviceDword(MinidriverContext* Context, PCWSTR Subkey, PCWSTR ValueName, ULONG Value);
VOID WriteDeviceBinary(MinidriverContext* Context, PCWSTR Subkey, PCWSTR ValueName,
                       const VOID* Bytes, ULONG Length);
// KeyPath is absolute (PRODUCT_KEY_PATH ...); the key is never created.
LONG ReadProductDword(PCWSTR KeyPath, PCWSTR ValueName, LONG Default);
VOID WriteProductDword(PCWSTR KeyPath, PCWSTR ValueName, ULONG Value);
VOID WriteProductBinary(PCWSTR KeyPath, PCWSTR ValueName, const VOID* Bytes, ULONG Length);
// Register address of a register name (8-bit characters, at most 63 of them)
// in the driver key's volatile SensorSetting subkey, which is created when
// absent. -1 when the name is longer, the subkey cannot be opened or created,
// or the value does not exist.
LONG LookupRegisterAddress(MinidriverContext* Context, PCSTR Name);

// ---------------------------------------------------------------------------
// Control descriptions (controls.cpp)
//
// Each load step replaces every record of its array with what the registry
// holds (0 for each missing value). The custom step also applies the one-shot
// reset of Setting17 and Setting18 when ForceManualPending is set (and clears
// it), and refreshes OutputSwitchValue from Setting19.
// Each save step writes AutoFg and CurVal of every entry of its array; the
// description fields are never written.
// ---------------------------------------------------------------------------

VOID LoadProcAmpDescriptions(MinidriverContext* Context);
VOID LoadCameraControlDescriptions(MinidriverContext* Context);
VOID LoadCustomDescriptions(MinidriverContext* Context);
// The three load steps in a row (for callers that need no work between them).
VOID LoadControlDescriptions(MinidriverContext* Context);

VOID SaveProcAmpStates(MinidriverContext* Context);
VOID SaveCameraControlStates(MinidriverContext* Context);
VOID SaveCustomStates(MinidriverContext* Context);
VOID SaveControlStates(MinidriverContext* Context);

// ---------------------------------------------------------------------------
// Format, frame-rate and quality descriptions (descriptions.cpp)
//
// Loads keep the tables inside their lists: a FormatNum above 10 is clamped
// to 10; a RateCount above 10 is clamped to 10 and the list is cut at its
// first zero rate; a RateIndex or StepIndex not below its count becomes 0;
// an entry left with no rate is not in use (RateCount 0). A StepInfo with a
// count of 0 or above 10 is the single level 100 %.
// ---------------------------------------------------------------------------

// The driver-wide frame-rate tables (FRAME_RATE_ENTRIES entries each).
extern FrameRateDescription HighSpeedFrameRates[FRAME_RATE_ENTRIES];
extern FrameRateDescription FullSpeedFrameRates[FRAME_RATE_ENTRIES];

VOID LoadQualitySteps(MinidriverContext* Context);
VOID SaveQualitySteps(MinidriverContext* Context);
VOID LoadFrameRateDescriptions(MinidriverContext* Context);
VOID SaveFrameRateDescriptions(MinidriverContext* Context);
// Only when both format tables are allocated; ends with ImgLibGetFormatDefaults.
VOID LoadFormatDescriptions(MinidriverContext* Context);

// Allocates the two format tables (FORMAT_TABLE_ENTRIES entries each, zeroed,
// non-paged) where absent and records their counts; an allocation failure
// leaves that table null. FreeFormatTables frees both and clears the counts.
VOID AllocateFormatTables(MinidriverContext* Context);
VOID FreeFormatTables(MinidriverContext* Context);

// The current quality level in hundredths of a percent: Levels[StepIndex],
// or 10000 when StepCount is outside 1 .. 10.
LONG CurrentQualityLevel(const QualitySteps* Steps);

// Capture stop: in every in-use entry of Table, RateIndex = the last k below
// RateCount whose rate's low byte equals the low byte of
// 10,000,000 / AvgTimePerFrame. Nothing changes for an interval of 0 or less.
VOID RecordRunningFrameRate(FrameRateDescription* Table, LONGLONG AvgTimePerFrame);

// ---------------------------------------------------------------------------
// Sensor setting file (settingfiles.cpp, settingtext.cpp)
// ---------------------------------------------------------------------------

// The driver-wide setting files.
extern SettingFiles CameraSettingFiles;

// Code image and setting text paths from the device type digits and BusSpeed.
VOID BuildSettingPaths(const DeviceTypeInfo* TypeInfo);
// Loads what is not loaded yet of CameraSettingFiles: code image, then text,
// then the section index; stops at the first failure and returns it.
NTSTATUS LoadSettingFiles();
// Frees code image, text and index; SectionCount 0.
VOID FreeSettingFiles();
// At registration: frees whatever is still loaded and clears the whole record,
// paths included.
VOID ClearSettingFiles();

// Runs the first section named Name (case-sensitive) on a private copy of its
// body. Success when there is no such section or no index; the status of a
// command only when the device is gone (STATUS_DEVICE_NOT_CONNECTED,
// STATUS_DEVICE_REMOVED); STATUS_INSUFFICIENT_RESOURCES when the copy cannot
// be allocated.
NTSTATUS ApplySection(MinidriverContext* Context, PCSTR Name);

// Builds an index of the sections of Text (Length bytes): the count alone when
// Sections is null, else fills at most Capacity entries. Returns the count.
// A section whose name is longer than 63 bytes (or holds a zero byte) is left
// out: no slot holds it.
LONG IndexSettingSections(const CHAR* Text, ULONG Length, SectionEntry* Sections, LONG Capacity);

// Next command line: FALSE at the end of the text (End or a zero byte). A
// line with a token longer than 63 bytes comes back empty (it runs as
// nothing): a cut name could stand for another register.
BOOLEAN ReadSettingLine(SettingCursor* Cursor, SettingLine* Line);
// Runs one line: the status of its last register operation, or
// STATUS_INVALID_PARAMETER (unknown keyword, wrong operands, unresolved name).
NTSTATUS ExecuteSettingLine(MinidriverContext* Context, const SettingLine* Line);

// A hexadecimal operand ("0x" or "0X", at least one more character): TRUE and
// its value (non-digits add 0; 32-bit arithmetic).
BOOLEAN ParseHexOperand(PCSTR Token, ULONG* Value);

// ---------------------------------------------------------------------------
// Section choice at capture start (sectionchoice.cpp)
// ---------------------------------------------------------------------------

enum PictureLevelControl {
    PictureLevelContrast = 0,
    PictureLevelBrightness = 1,
    PictureLevelSaturation = 2,
    PictureLevelSharpness = 3,
};

// "N_VGA", "R_VGA", or null when the combination runs no size section.
PCSTR SelectSizeSection(ULONG FormatId, ULONG ResolutionIndex);
// FlickerValue = custom Setting1 CurVal.
PCSTR SelectFlickerSection(LONG FlickerValue, BOOLEAN HighSpeed);
// WhiteBalanceValue = custom Setting0 CurVal.
PCSTR SelectWhiteBalanceSection(LONG WhiteBalanceValue);
// ControlValue = the CurVal of the VideoProcAmp entry of Which.
PCSTR SelectLevelSection(PictureLevelControl Which, LONG ControlValue);
// Flicker, white balance, contrast, brightness, saturation and sharpness
// sections in this order, chosen from the context's control arrays. Returns
// the first status that ended a section (device gone), else success.
NTSTATUS ApplyPictureSettingSections(MinidriverContext* Context, BOOLEAN HighSpeed);

// ---------------------------------------------------------------------------
// EEPROM (eeprom.cpp)
// ---------------------------------------------------------------------------

// Reads Length bytes from EEPROM address Address as consecutive requests of
// at most 8 bytes in address order, each followed by the 5 ms EEPROM pause.
// Stops at the first failing request and returns its status.
NTSTATUS ReadEeprom(MinidriverContext* Context, ULONG Address, ULONG Length, PUCHAR Buffer);
// Fills Context->Eeprom (and Context->Defects when the list is valid).
NTSTATUS ReadEepromInfo(MinidriverContext* Context);
// AudioLink from the EEPROM information; bit 2 of ASIC register 0x8140 follows.
VOID DetectAudioLink(MinidriverContext* Context);
// Writes the first 64 defect slots to ASIC register 0x8068 (192 writes).
VOID ProgramDefectList(MinidriverContext* Context);

// ---------------------------------------------------------------------------
// Device information (deviceinfo.cpp)
// ---------------------------------------------------------------------------

// The driver-wide device type values.
extern DeviceTypeInfo CameraDeviceType;

// Reads the four digits and SnapshotPos (default 1) from the driver key of
// PhysicalDevice; nothing changes when the key cannot be opened.
VOID ReadDeviceTypeInfo(PDEVICE_OBJECT PhysicalDevice);
// Reads ASIC register 0x8140 (bit 6 set: full speed), stores the result in
// CameraDeviceType.BusSpeed, writes BusSpeed into the driver key and returns it.
ULONG ProbeBusSpeed(MinidriverContext* Context);
// TRUE when ASIC register 0x8170 reads with bit 4 set.
BOOLEAN FirmwarePresent(MinidriverContext* Context);
// Sends the loaded code image in 1000-byte chunks, then the start request.
// Refuses (nothing sent) an image larger than CODE_IMAGE_MAX_BYTES.
NTSTATUS DownloadCodeImage(MinidriverContext* Context, const SettingFiles* Files);
// The store's part of the device bring-up, in order: device type values,
// setting paths and files, firmware check, EEPROM, audio link, download.
VOID RunConfigurationBringUp(MinidriverContext* Context);
// ImageBufferSize and RawFrameBufferSize from the image library (0 and 0 when
// it reports nothing).
VOID ReadBufferSizes(MinidriverContext* Context);

// Options read by the configuration load from the driver key itself.
VOID LoadBandwidthOption(MinidriverContext* Context);  // AllotBandWidth, default 0
VOID LoadPowerOptions(MinidriverContext* Context);     // NBSelectiveSuspend 0, ResetPortEnable 1

// Published values in the product key.
VOID SetDeviceStatus(ULONG Value);
// ConditionFlg 0 and UsbVersion (2 at high speed, else 1).
VOID PublishStreamInfoValues(BOOLEAN HighSpeed);
// FirmwareVersion and DriverVersion.
VOID PublishVersionValues();

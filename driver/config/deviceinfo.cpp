// Device information values: the device type values and still-button mode
// from the driver key, the bus speed probe, the firmware check and the code
// image download, the options, the buffer sizes, and the status and version
// values published in the product key for other software.
//
// CameraDeviceType is shared by all devices: with two cameras the values of
// the last bring-up (BusSpeed included) hold for both. PASSIVE_LEVEL.
#include "driver/config/registry.h"
#include "platform/registry/registry.h"

DeviceTypeInfo CameraDeviceType;

namespace {

constexpr USHORT kRegisterBusSpeed = 0x8140;  // bit 6 set: full speed
constexpr UCHAR kFullSpeedBit = 0x40;
constexpr USHORT kRegisterFirmware = 0x8170;  // bit 4 set: firmware running
constexpr UCHAR kFirmwareRunningBit = 0x10;

constexpr ULONG kCodeChunkBytes = 1000;
constexpr LONGLONG kFirmwareStartWait = -1000000;  // 100 ms, relative

constexpr ULONG kDefaultSnapshotPos = 1;

// Version strings of the firmware and the driver, published as bytes: the
// characters at positions 0, 2 and 3 as their digit value, the others as
// they are.
const CHAR kFirmwareVersion[] = "1.00";
const CHAR kDriverVersion[] = "1.03a";

struct TypeValue {
    PCWSTR Name;
    ULONG NameBytes;
    ULONG DeviceTypeInfo::*Field;
};

const TypeValue kTypeValues[] = {
    {.Name = u"CamSensorVendor",
     .NameBytes = sizeof(u"CamSensorVendor"),
     .Field = &DeviceTypeInfo::CamSensorVendor},
    {.Name = u"CamMajorType",
     .NameBytes = sizeof(u"CamMajorType"),
     .Field = &DeviceTypeInfo::CamMajorType},
    {.Name = u"CamSubType",
     .NameBytes = sizeof(u"CamSubType"),
     .Field = &DeviceTypeInfo::CamSubType},
    {.Name = u"CamAudioSupport",
     .NameBytes = sizeof(u"CamAudioSupport"),
     .Field = &DeviceTypeInfo::CamAudioSupport},
};

VOID DeriveVersionBytes(PCSTR version, PUCHAR bytes, ULONG length)
{
    PAGED_CODE();

    for (ULONG i = 0; i < length; ++i) {
        const bool digit = i == 0 || i == 2 || i == 3;
        bytes[i] = static_cast<UCHAR>(digit ? version[i] - '0' : version[i]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Device type values and bus speed
// ---------------------------------------------------------------------------

VOID ReadDeviceTypeInfo(PDEVICE_OBJECT PhysicalDevice)
{
    PAGED_CODE();

    HANDLE key = nullptr;
    if (!NT_SUCCESS(
            IoOpenDeviceRegistryKey(PhysicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key)))
        return;
    // A missing value leaves its field unchanged.
    for (const TypeValue& value : kTypeValues)
        ReadRegistryValue(key, value.Name, value.NameBytes, &(CameraDeviceType.*value.Field),
                          sizeof(ULONG));
    CameraDeviceType.SnapshotPos = kDefaultSnapshotPos;
    ReadRegistryValue(key, u"SnapshotPos", sizeof(u"SnapshotPos"), &CameraDeviceType.SnapshotPos,
                      sizeof(ULONG));
    ZwClose(key);
}

ULONG ProbeBusSpeed(MinidriverContext* Context)
{
    PAGED_CODE();

    UCHAR value = 0;  // a failed read counts as 0: high speed
    ReadAsicRegister(Context, kRegisterBusSpeed, &value);
    const ULONG speed = (value & kFullSpeedBit) ? BUS_SPEED_FULL : BUS_SPEED_HIGH;
    CameraDeviceType.BusSpeed = speed;
    WriteDeviceDword(Context, u"", u"BusSpeed", speed);
    return speed;
}

// ---------------------------------------------------------------------------
// Firmware
// ---------------------------------------------------------------------------

BOOLEAN FirmwarePresent(MinidriverContext* Context)
{
    PAGED_CODE();

    UCHAR value = 0;
    if (!NT_SUCCESS(ReadAsicRegister(Context, kRegisterFirmware, &value))) return FALSE;
    return (value & kFirmwareRunningBit) ? TRUE : FALSE;
}

NTSTATUS DownloadCodeImage(MinidriverContext* Context, const SettingFiles* Files)
{
    PAGED_CODE();

    if (Files->CodeSize == 0) return STATUS_SUCCESS;
    // Chunk offsets travel in the 16-bit wIndex: a larger image would wrap
    // and overwrite the start of the device's code memory.
    if (Files->CodeImage == nullptr || Files->CodeSize > CODE_IMAGE_MAX_BYTES)
        return STATUS_FILE_TOO_LARGE;

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG offset = 0; offset < Files->CodeSize; offset += kCodeChunkBytes) {
        const ULONG rest = Files->CodeSize - offset;
        const ULONG part = rest < kCodeChunkBytes ? rest : kCodeChunkBytes;
        status = RegisterAccess(Context, TRUE, CameraCommandFirmwareChunk, part,
                                static_cast<USHORT>(offset), Files->CodeImage + offset);
        if (!NT_SUCCESS(status)) return status;  // no start request after a failed chunk
    }

    UCHAR start = 0;
    status = RegisterAccess(Context, TRUE, CameraCommandStartFirmware, 1, 0, &start);
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER wait;
        wait.QuadPart = kFirmwareStartWait;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    return status;
}

VOID RunConfigurationBringUp(MinidriverContext* Context)
{
    PAGED_CODE();

    ReadDeviceTypeInfo(Context->LowerDevice);
    BuildSettingPaths(&CameraDeviceType);
    LoadSettingFiles();  // a missing file leaves every section without effect
    const BOOLEAN present = FirmwarePresent(Context);
    // What was read before a failure stays; the bring-up goes on without the rest.
    const NTSTATUS eeprom = ReadEepromInfo(Context);
    if (!NT_SUCCESS(eeprom)) {
        DbgPrint("lumacap: EEPROM information incomplete (status 0x%08X), bring-up goes on\n",
                 static_cast<unsigned>(eeprom));
    }
    DetectAudioLink(Context);
    if (!present) {
        // One failed or unanswered request of the download (a chunk or the
        // start) would leave the device started without firmware, never
        // streaming: the download runs once more. An image that is missing
        // or too large, or a device that went, is not tried again.
        const NTSTATUS status = DownloadCodeImage(Context, &CameraSettingFiles);
        if (!NT_SUCCESS(status) && status != STATUS_FILE_TOO_LARGE &&
            status != STATUS_DEVICE_NOT_CONNECTED && status != STATUS_DEVICE_REMOVED) {
            DownloadCodeImage(Context, &CameraSettingFiles);
        }
    }
}

// ---------------------------------------------------------------------------
// Options and buffer sizes
// ---------------------------------------------------------------------------

VOID LoadBandwidthOption(MinidriverContext* Context)
{
    PAGED_CODE();

    Context->AllotBandWidth = ReadDeviceDword(Context, u"", u"AllotBandWidth", 0);
}

VOID LoadPowerOptions(MinidriverContext* Context)
{
    PAGED_CODE();

    Context->NBSelectiveSuspend = ReadDeviceDword(Context, u"", u"NBSelectiveSuspend", 0);
    Context->ResetPortEnable = ReadDeviceDword(Context, u"", u"ResetPortEnable", 1);
}

VOID ReadBufferSizes(MinidriverContext* Context)
{
    PAGED_CODE();

    ULONG raw = 0;
    ULONG image = 0;
    ImgLibGetBufferSizes(&Context->Library.Device, &Context->Library.Handle, &raw, &image);
    Context->Library.RawFrameBufferSize = raw;
    Context->Library.ImageBufferSize = image;
}

// ---------------------------------------------------------------------------
// Published values
// ---------------------------------------------------------------------------

VOID SetDeviceStatus(ULONG Value)
{
    PAGED_CODE();

    WriteProductDword(PRODUCT_KEY_PATH, u"DeviceStatus", Value);
}

VOID PublishStreamInfoValues(BOOLEAN HighSpeed)
{
    PAGED_CODE();

    WriteProductDword(PRODUCT_KEY_PATH, u"ConditionFlg", 0);
    WriteProductDword(PRODUCT_KEY_PATH, u"UsbVersion", HighSpeed ? 2 : 1);
}

VOID PublishVersionValues()
{
    PAGED_CODE();

    UCHAR firmware[sizeof(kFirmwareVersion) - 1];
    UCHAR driver[sizeof(kDriverVersion) - 1];
    DeriveVersionBytes(kFirmwareVersion, firmware, sizeof(firmware));
    DeriveVersionBytes(kDriverVersion, driver, sizeof(driver));
    WriteProductBinary(PRODUCT_KEY_PATH, u"FirmwareVersion", firmware, sizeof(firmware));
    WriteProductBinary(PRODUCT_KEY_PATH, u"DriverVersion", driver, sizeof(driver));
}

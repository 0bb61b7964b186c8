// The record sizes and offsets the driver and the stand-ins rely on, checked
// again under the Windows kernel headers. Compiled into the real build only;
// a failing assertion stops it.
#include "winbuild/wdk.h"

#include "driver/classlayer/callbacks.h"

// Kernel objects embedded in the driver's contexts.
static_assert(sizeof(KEVENT) == 24 && sizeof(KSEMAPHORE) == 32 && sizeof(KMUTEX) == 56);
static_assert(sizeof(KDPC) == 64 && sizeof(KTIMER) == 64 && sizeof(WORK_QUEUE_ITEM) == 32);
static_assert(sizeof(INTERFACE) == 32 && sizeof(IO_STACK_LOCATION) == 72);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4));

// Kernel streaming records.
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(KSIDENTIFIER) == 24 && offsetof(KSIDENTIFIER, Id) == 16 &&
              offsetof(KSIDENTIFIER, Flags) == 20);
static_assert(sizeof(KSDATAFORMAT) == 64 && offsetof(KSDATAFORMAT, MajorFormat) == 16 &&
              offsetof(KSDATAFORMAT, SubFormat) == 32 && offsetof(KSDATAFORMAT, Specifier) == 48);
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88 && offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296 && offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80 &&
              offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);
static_assert(sizeof(KSSTREAM_HEADER) == 56 && offsetof(KSSTREAM_HEADER, FrameExtent) == 32 &&
              offsetof(KSSTREAM_HEADER, Data) == 40);
static_assert(sizeof(KS_FRAME_INFO) == 72 && offsetof(KS_FRAME_INFO, PictureNumber) == 8 &&
              offsetof(KS_FRAME_INFO, DropCount) == 16);
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24 && sizeof(KSMULTIPLE_ITEM) == 8);
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40 &&
              offsetof(KSPROPERTY_VIDEOPROCAMP_S, Value) == 24 &&
              offsetof(KSPROPERTY_VIDEOPROCAMP_S, Flags) == 28 &&
              offsetof(KSPROPERTY_VIDEOPROCAMP_S, Capabilities) == 32);
static_assert(sizeof(KSPROPERTY_CAMERACONTROL_S) == 40 &&
              offsetof(KSPROPERTY_CAMERACONTROL_S, Capabilities) == 32);
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S) == 48);
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S) == 32 &&
              offsetof(KSPROPERTY_VIDEOCOMPRESSION_S, Value) == 28);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32 &&
              offsetof(KSPROPERTY_VIDEOCONTROL_CAPS_S, VideoControlCaps) == 28);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32 &&
              offsetof(KSPROPERTY_VIDEOCONTROL_MODE_S, Mode) == 28);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S) == 56);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S) == 40);

// Stream class records.
static_assert(sizeof(HW_STREAM_INFORMATION) == 136, "SizeOfHwStreamInformation is 136");
static_assert(sizeof(HW_INITIALIZATION_DATA) == 88, "HwInitializationDataSize is 88");
static_assert(sizeof(KSPROPERTY_ITEM) == 72);
static_assert(offsetof(HW_STREAM_DESCRIPTOR, StreamInfo) == sizeof(HW_STREAM_HEADER));
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) % 8 == 0);

// USB requests: the sizes the driver allocates by.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18 && sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9 &&
              sizeof(USB_INTERFACE_DESCRIPTOR) == 9 && sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24 && sizeof(USBD_INTERFACE_INFORMATION) == 48 &&
              FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);
static_assert(sizeof(_URB_HEADER) == 24 && sizeof(_URB_HCD_AREA) == 64);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_TRANSFER) == 136);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40 && sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32);
static_assert(sizeof(_URB_SELECT_INTERFACE) == 80 &&
              FIELD_OFFSET(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(FIELD_OFFSET(_URB_ISOCH_TRANSFER, hca) ==
              FIELD_OFFSET(_URB_BULK_OR_INTERRUPT_TRANSFER, hca));
// The isochronous request: its packet descriptors start at 140, so the
// least request for P packets is 140 + 12 x P bytes; GET_ISO_URB_SIZE (the
// record with its one built-in descriptor, padded, plus P more) is
// 152 + 12 x P, what the driver allocates. Both forms leave room for P
// descriptors.
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);
static_assert(GET_ISO_URB_SIZE(32) == 152 + 12 * 32);
static_assert(GET_ISO_URB_SIZE(32) >= FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * 32);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 56 + 24 * 2);
static_assert(GET_USBD_INTERFACE_SIZE(2) == 24 + 24 * 2);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION == 0x220027);
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16);

// Registry and file records the configuration store parses.
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 &&
              sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20 &&
              sizeof(KEY_VALUE_FULL_INFORMATION) == 24);
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

// Widths the driver's arithmetic assumes (LLP64).
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(WCHAR) == 2);
static_assert(sizeof(KSPIN_LOCK) == 8 && sizeof(PVOID) == 8);

// The camera service interface: 72 bytes, its head the kernel's INTERFACE.
static_assert(sizeof(CameraServiceInterface) == 72);
static_assert(offsetof(CameraServiceInterface, Context) == offsetof(INTERFACE, Context) &&
              offsetof(CameraServiceInterface, InterfaceReference) ==
                  offsetof(INTERFACE, InterfaceReference) &&
              offsetof(CameraServiceInterface, InterfaceDereference) ==
                  offsetof(INTERFACE, InterfaceDereference));

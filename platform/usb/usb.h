// The USB driver interface of the platform: standard descriptors, the USBD
// interface and pipe records, URBs, USBD status codes, the request-building
// macros, the configuration helpers and the internal IOCTLs a client driver
// sends to the lower (bus) device object.
//
// Every record whose byte size the driver relies on is laid out for the
// 64-bit build and checked with static_assert below; descriptors are packed
// exactly as they travel on the wire.
//
// The host controller that serves these requests is platform/usb/hostcontroller.h.
#pragma once

#include "platform/kernel/kernel.h"

// ===========================================================================
// Standard descriptors (packed, wire layout)
// ===========================================================================

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_IN(addr) (((addr)&USB_ENDPOINT_DIRECTION_MASK) != 0)
#define USB_ENDPOINT_DIRECTION_OUT(addr) (((addr)&USB_ENDPOINT_DIRECTION_MASK) == 0)

#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#pragma pack(push, 1)

typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;  // bits 0-10 size, bits 11-12 extra transactions per microframe
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

#pragma pack(pop)

static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// ===========================================================================
// USBD status codes
// ===========================================================================

typedef LONG USBD_STATUS;

// Bits 31-30: 00 success, 01 pending, 1x error.
#define USBD_SUCCESS(s) (static_cast<LONG>(s) >= 0)
#define USBD_PENDING(s) ((static_cast<ULONG>(s) >> 30) == 1)
#define USBD_ERROR(s) (static_cast<LONG>(s) < 0)

#define USBD_STATUS_SUCCESS static_cast<USBD_STATUS>(0x00000000L)
#define USBD_STATUS_PENDING static_cast<USBD_STATUS>(0x40000000L)
// The status of a request that was cancelled or whose pipe was aborted. Its
// error bit is clear: drivers compare it, they do not test it with USBD_ERROR.
#define USBD_STATUS_CANCELED static_cast<USBD_STATUS>(0x00010000L)

// Device and transfer errors (the values of usbsim::kUsbd* in devicemodel.h).
#define USBD_STATUS_CRC static_cast<USBD_STATUS>(0xC0000001L)
#define USBD_STATUS_BTSTUFF static_cast<USBD_STATUS>(0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH static_cast<USBD_STATUS>(0xC0000003L)
#define USBD_STATUS_STALL_PID static_cast<USBD_STATUS>(0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING static_cast<USBD_STATUS>(0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE static_cast<USBD_STATUS>(0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID static_cast<USBD_STATUS>(0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN static_cast<USBD_STATUS>(0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN static_cast<USBD_STATUS>(0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN static_cast<USBD_STATUS>(0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN static_cast<USBD_STATUS>(0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED static_cast<USBD_STATUS>(0xC000000FL)
#define USBD_STATUS_FIFO static_cast<USBD_STATUS>(0xC0000010L)
#define USBD_STATUS_XACT_ERROR static_cast<USBD_STATUS>(0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED static_cast<USBD_STATUS>(0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR static_cast<USBD_STATUS>(0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED static_cast<USBD_STATUS>(0xC0000030L)

// Software errors of the stack.
#define USBD_STATUS_INVALID_URB_FUNCTION static_cast<USBD_STATUS>(0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER static_cast<USBD_STATUS>(0x80000300L)
#define USBD_STATUS_ERROR_BUSY static_cast<USBD_STATUS>(0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE static_cast<USBD_STATUS>(0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH static_cast<USBD_STATUS>(0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR static_cast<USBD_STATUS>(0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER static_cast<USBD_STATUS>(0x80000900L)
#define USBD_STATUS_BAD_START_FRAME static_cast<USBD_STATUS>(0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED static_cast<USBD_STATUS>(0xC0000B00L)
#define USBD_STATUS_NOT_SUPPORTED static_cast<USBD_STATUS>(0xC0000E00L)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR static_cast<USBD_STATUS>(0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES static_cast<USBD_STATUS>(0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED static_cast<USBD_STATUS>(0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL static_cast<USBD_STATUS>(0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND static_cast<USBD_STATUS>(0xC0004000L)
#define USBD_STATUS_TIMEOUT static_cast<USBD_STATUS>(0xC0006000L)
#define USBD_STATUS_DEVICE_GONE static_cast<USBD_STATUS>(0xC0007000L)

// Per-packet isochronous results.
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW static_cast<USBD_STATUS>(0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR static_cast<USBD_STATUS>(0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT static_cast<USBD_STATUS>(0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE static_cast<USBD_STATUS>(0xC0050000L)

// ===========================================================================
// Interface and pipe information
// ===========================================================================

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// The largest transfer a pipe accepts unless the driver asks for another
// MaximumTransferSize in its select request.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096

// PipeFlags (input of a select request).
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001

typedef struct _USBD_PIPE_INFORMATION {
    // Filled by the stack from the endpoint descriptor:
    // Bytes per transaction (wMaxPacketSize bits 0-10); for an isochronous
    // endpoint at high speed the bytes per microframe, transactions x size.
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    // Set by the driver before the select request:
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;  // bytes of this record including all of Pipes[]
    // Set by the driver:
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    // Filled by the stack:
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Bytes of an interface information record with `pipes` pipes (at least the
// fixed part for an interface without endpoints).
#define GET_USBD_INTERFACE_SIZE(pipes)                                    \
    (static_cast<ULONG>(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + \
                        sizeof(USBD_PIPE_INFORMATION) * static_cast<ULONG>(pipes)))

static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);

// ===========================================================================
// URBs
// ===========================================================================

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

// TransferFlags.
#define USBD_TRANSFER_DIRECTION_OUT 0x00000000
#define USBD_TRANSFER_DIRECTION_IN 0x00000001
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_TRANSFER_DIRECTION(flags) ((flags)&USBD_TRANSFER_DIRECTION_IN)

// How far from the current frame an explicit StartFrame may lie.
#define USBD_ISO_START_FRAME_RANGE 1024

struct _URB;
struct _MDL;

struct _URB_HEADER {
    USHORT Length;       // bytes of the whole request
    USHORT Function;     // URB_FUNCTION_*
    USBD_STATUS Status;  // result, written by the stack
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};
static_assert(sizeof(_URB_HEADER) == 24);

// Scratch space the host controller owns while the request is in flight.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};
static_assert(sizeof(_URB_HCD_AREA) == 64);

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // grows with Interface.NumberOfPipes
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // written by the stack
    USBD_INTERFACE_INFORMATION Interface;  // first of bNumInterfaces records, back to back
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;  // 1 ms frames, at full and at high speed
};

struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;  // null: the default pipe
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;  // in: buffer size; out: bytes moved
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;        // in: where the packet starts in the transfer buffer
    ULONG Length;        // out: bytes received
    USBD_STATUS Status;  // out: the packet's result
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;  // 1 ms frame of the first packet (ignored with ASAP; written back)
    ULONG NumberOfPackets;
    ULONG ErrorCount;                         // out: packets that failed
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];  // NumberOfPackets entries
};

typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
} URB, *PURB;

// Sizes the driver allocates by.
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_TRANSFER) == 136);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);
static_assert(FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32);
static_assert(sizeof(_URB_SELECT_INTERFACE) == 80);
static_assert(FIELD_OFFSET(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(FIELD_OFFSET(_URB_ISOCH_TRANSFER, hca) ==
              FIELD_OFFSET(_URB_BULK_OR_INTERRUPT_TRANSFER, hca));

// Isochronous request with `packets` packets: the size the driver allocates
// (152 + 12 x packets; the stack needs at least the packets' descriptors).
#define GET_ISO_URB_SIZE(packets) \
    (static_cast<ULONG>(sizeof(struct _URB_ISOCH_TRANSFER) + 12 * static_cast<ULONG>(packets)))
// Select-interface request for an interface with `pipes` pipes: 56 + 24 x pipes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)                                      \
    (static_cast<ULONG>(sizeof(struct _URB_SELECT_INTERFACE) +                        \
                        sizeof(USBD_PIPE_INFORMATION) * (static_cast<ULONG>(pipes)) - \
                        sizeof(USBD_PIPE_INFORMATION)))
static_assert(GET_ISO_URB_SIZE(32) == 152 + 12 * 32);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 56 + 24 * 2);

// ===========================================================================
// Request-building macros
// ===========================================================================

// Standard control request codes (bRequest).
#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B

// `function` is one of the URB_FUNCTION_VENDOR_* / URB_FUNCTION_CLASS_* codes.
#define UsbBuildVendorRequest(urb, function, length, transferFlags, reservedBits, request, value, \
                              index, transferBuffer, transferBufferMDL, transferBufferLength,     \
                              link)                                                               \
    do {                                                                                          \
        (urb)->UrbHeader.Function = (function);                                                   \
        (urb)->UrbHeader.Length = (length);                                                       \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);        \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);              \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                    \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);             \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                  \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                      \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                      \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                      \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                     \
    } while (0)

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, \
                                     transferBuffer, transferBufferMDL, transferBufferLength,  \
                                     link)                                                     \
    do {                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                   \
        (urb)->UrbHeader.Length = (length);                                                    \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);      \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);            \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                  \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                  \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                          \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                          \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                   \
    } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,  \
                                               transferBufferMDL, transferBufferLength,  \
                                               transferFlags, link)                      \
    do {                                                                                 \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;             \
        (urb)->UrbHeader.Length = (length);                                              \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                     \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength); \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);       \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);             \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);               \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                              \
    } while (0)

// The interface records after the header must already be laid out (as
// USBD_CreateConfigurationRequestEx does); this sets the header and descriptor.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)           \
    do {                                                                                   \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                     \
        (urb)->UrbHeader.Length = (length);                                                \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, \
                                       alternateSetting)                                  \
    do {                                                                                  \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                        \
        (urb)->UrbHeader.Length = (length);                                               \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);        \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);          \
        (urb)->UrbSelectInterface.Interface.Length = static_cast<USHORT>(                 \
            (length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));   \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);            \
    } while (0)

// ===========================================================================
// Configuration helpers (PASSIVE_LEVEL or DISPATCH_LEVEL; they only read
// memory and allocate non-paged pool)
// ===========================================================================

// Pool tag of the blocks USBD_CreateConfigurationRequestEx returns. It is the
// driver's own tag, so the caller frees the request like its other blocks:
// ExFreePoolWithTag(urb, USBD_REQUEST_POOL_TAG).
#define USBD_REQUEST_POOL_TAG 0x206D6457UL

// Walks the descriptors from `StartPosition` (inside the configuration
// descriptor, which bounds the walk by wTotalLength) and returns the first
// interface descriptor that matches every criterion that is not -1, or null.
// A descriptor with bLength below 2 or running past wTotalLength ends the walk.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// Returns the first descriptor of `DescriptorType` at or after `StartPosition`
// within the `TotalLength` bytes at `DescriptorBuffer`, or null.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType);

// Builds a select-configuration request for the interfaces of `InterfaceList`
// (terminated by an entry whose InterfaceDescriptor is null). Each entry's
// Interface is pointed at its record inside the request, with InterfaceNumber,
// AlternateSetting and NumberOfPipes from the descriptor and every pipe's
// MaximumTransferSize set to USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE. The request
// comes from non-paged pool (ExAllocatePoolWithTag, USBD_REQUEST_POOL_TAG);
// the caller frees it. Null when the pool is exhausted or the list is empty.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// ===========================================================================
// Internal IOCTLs of the lower device object (IRP_MJ_INTERNAL_DEVICE_CONTROL)
// ===========================================================================

// FILE_DEVICE_USB, METHOD_NEITHER, FILE_ANY_ACCESS.
#define USB_INTERNAL_IOCTL_CODE(function) \
    static_cast<ULONG>((0x22UL << 16) | ((function) << 2) | 3UL)

// Argument1: the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB USB_INTERNAL_IOCTL_CODE(0)
// No arguments. PASSIVE_LEVEL.
#define IOCTL_INTERNAL_USB_RESET_PORT USB_INTERNAL_IOCTL_CODE(1)
// Argument1: ULONG* that receives USBD_PORT_* bits.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS USB_INTERNAL_IOCTL_CODE(4)
// No arguments.
#define IOCTL_INTERNAL_USB_ENABLE_PORT USB_INTERNAL_IOCTL_CODE(5)
// No arguments. PASSIVE_LEVEL.
#define IOCTL_INTERNAL_USB_CYCLE_PORT USB_INTERNAL_IOCTL_CODE(7)
// Parameters.DeviceIoControl.Type3InputBuffer: USB_IDLE_CALLBACK_INFO*;
// InputBufferLength sizeof(USB_IDLE_CALLBACK_INFO).
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION USB_INTERNAL_IOCTL_CODE(9)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION == 0x220027);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);

#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// Called by the hub at PASSIVE_LEVEL when it has decided to idle the device:
// the driver now powers the device down. The notification IRP stays pending
// until the driver cancels it or the device resumes.
typedef VOID (*USB_IDLE_CALLBACK)(PVOID Context);

typedef struct _USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16);

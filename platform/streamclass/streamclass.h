// The stream class stand-in as a minidriver sees it: the records exchanged
// with the class driver (initialisation data, request blocks and their
// command data, stream objects, stream descriptions, event descriptors, time
// contexts), the request command codes and notification kinds, and the
// StreamClass* entry points a minidriver calls.
//
// The host side (creating devices, sending requests, waiting for their
// completion) is platform/streamclass/streamclasshost.h.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ks/ks.h"

typedef struct _HW_STREAM_REQUEST_BLOCK HW_STREAM_REQUEST_BLOCK, *PHW_STREAM_REQUEST_BLOCK;
typedef struct _HW_STREAM_OBJECT HW_STREAM_OBJECT, *PHW_STREAM_OBJECT;
typedef struct _HW_EVENT_DESCRIPTOR HW_EVENT_DESCRIPTOR, *PHW_EVENT_DESCRIPTOR;
typedef struct _HW_TIME_CONTEXT HW_TIME_CONTEXT, *PHW_TIME_CONTEXT;

// ---------------------------------------------------------------------------
// Callbacks a minidriver registers
// ---------------------------------------------------------------------------

typedef BOOLEAN (*PHW_INTERRUPT)(PVOID DeviceExtension);
typedef VOID (*PHW_RECEIVE_DEVICE_SRB)(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID (*PHW_CANCEL_SRB)(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID (*PHW_REQUEST_TIMEOUT_HANDLER)(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID (*PHW_RECEIVE_STREAM_DATA_SRB)(PHW_STREAM_REQUEST_BLOCK Srb);
typedef VOID (*PHW_RECEIVE_STREAM_CONTROL_SRB)(PHW_STREAM_REQUEST_BLOCK Srb);
typedef NTSTATUS (*PHW_EVENT_ROUTINE)(PHW_EVENT_DESCRIPTOR EventDescriptor);
typedef VOID (*PHW_CLOCK_FUNCTION)(PHW_TIME_CONTEXT TimeContext);

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

typedef struct _HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;  // sizeof(HW_INITIALIZATION_DATA)
    PHW_INTERRUPT HwInterrupt;
    PHW_RECEIVE_DEVICE_SRB HwReceivePacket;  // every device request
    PHW_CANCEL_SRB HwCancelPacket;
    PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
    ULONG DeviceExtensionSize;      // zeroed per device
    ULONG PerRequestExtensionSize;  // SRBExtension of every request
    ULONG PerStreamExtensionSize;   // HwStreamExtension of every stream, zeroed
    ULONG FilterInstanceExtensionSize;
    BOOLEAN BusMasterDMA;
    BOOLEAN Dma24BitAddresses;
    ULONG BufferAlignment;
    BOOLEAN TurnOffSynchronization;  // TRUE: requests are not serialised by the class
    ULONG DmaBufferSize;
    ULONG NumNameExtensions;
    PWSTR* NameExtensionArray;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

// ---------------------------------------------------------------------------
// Device configuration (SRB_INITIALIZE_DEVICE)
// ---------------------------------------------------------------------------

typedef LARGE_INTEGER PHYSICAL_ADDRESS;

typedef struct _ACCESS_RANGE {
    PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

typedef struct _PORT_CONFIGURATION_INFORMATION {
    ULONG SizeOfThisPacket;
    PVOID HwDeviceExtension;
    PDEVICE_OBJECT ClassDeviceObject;     // the functional device object of the class
    PDEVICE_OBJECT PhysicalDeviceObject;  // the next lower device: receives the bus requests
    ULONG SystemIoBusNumber;
    ULONG AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    ULONG InterruptMode;
    ULONG DmaChannel;
    ULONG NumberOfAccessRanges;  // hardware resources given to the device
    PACCESS_RANGE AccessRanges;
    ULONG StreamDescriptorSize;  // set by the minidriver: bytes of its stream description
    PIRP Irp;                    // the start request
    PVOID InterruptObject;
    PVOID DmaAdapterObject;
    PDEVICE_OBJECT RealPhysicalDeviceObject;  // the bottom of the stack
    ULONG Reserved[1];
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// ---------------------------------------------------------------------------
// Stream description (SRB_GET_STREAM_INFO)
// ---------------------------------------------------------------------------

typedef struct _HW_STREAM_HEADER {
    ULONG NumberOfStreams;
    ULONG SizeOfHwStreamInformation;
    ULONG NumDevPropArrayEntries;
    PKSPROPERTY_SET DevicePropertiesArray;
    ULONG NumDevEventArrayEntries;
    PKSEVENT_SET DeviceEventsArray;
    PKSTOPOLOGY Topology;
    PHW_EVENT_ROUTINE DeviceEventRoutine;
    ULONG NumDevMethodArrayEntries;
    PVOID DeviceMethodsArray;
} HW_STREAM_HEADER, *PHW_STREAM_HEADER;

typedef struct _HW_STREAM_INFORMATION {
    ULONG NumberOfPossibleInstances;
    KSPIN_DATAFLOW DataFlow;
    BOOLEAN DataAccessible;
    ULONG NumberOfFormatArrayEntries;
    PKSDATAFORMAT* StreamFormatsArray;  // the data ranges, by pointer
    PVOID ClassReserved[4];
    ULONG NumStreamPropArrayEntries;
    PKSPROPERTY_SET StreamPropertiesArray;
    ULONG NumStreamEventArrayEntries;
    PKSEVENT_SET StreamEventsArray;
    const GUID* Category;
    const GUID* Name;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    BOOLEAN BridgeStream;
    ULONG Reserved[2];
} HW_STREAM_INFORMATION, *PHW_STREAM_INFORMATION;

// The buffer of SRB_GET_STREAM_INFO: the header, then one HW_STREAM_INFORMATION
// per stream (StreamInfo is the first of them).
typedef struct _HW_STREAM_DESCRIPTOR {
    HW_STREAM_HEADER StreamHeader;
    HW_STREAM_INFORMATION StreamInfo;
} HW_STREAM_DESCRIPTOR, *PHW_STREAM_DESCRIPTOR;

// ---------------------------------------------------------------------------
// Streams, clocks and time
// ---------------------------------------------------------------------------

typedef struct _HW_CLOCK_OBJECT {
    PHW_CLOCK_FUNCTION HwClockFunction;  // null: the stream offers no clock
    ULONG ClockSupportFlags;
    ULONG Reserved[2];
} HW_CLOCK_OBJECT, *PHW_CLOCK_OBJECT;

#define CLOCK_SUPPORT_CAN_SET_ONBOARD_CLOCK 0x1
#define CLOCK_SUPPORT_CAN_READ_ONBOARD_CLOCK 0x2
#define CLOCK_SUPPORT_CAN_RETURN_STREAM_TIME 0x4

struct _HW_STREAM_OBJECT {
    ULONG SizeOfThisPacket;
    ULONG StreamNumber;
    PVOID HwStreamExtension;  // PerStreamExtensionSize bytes, zeroed at creation
    PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
    PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
    HW_CLOCK_OBJECT HwClockObject;
    BOOLEAN Dma;
    BOOLEAN Pio;
    PVOID HwDeviceExtension;
    ULONG StreamHeaderMediaSpecific;  // bytes after each KSSTREAM_HEADER (a KS_FRAME_INFO)
    ULONG StreamHeaderWorkspace;
    BOOLEAN Allocator;
    PHW_EVENT_ROUTINE HwEventRoutine;
    ULONG Reserved[2];
};

typedef enum {
    TIME_GET_STREAM_TIME = 0,
    TIME_READ_ONBOARD_CLOCK = 1,
    TIME_SET_ONBOARD_CLOCK = 2,
} TIME_FUNCTION;

struct _HW_TIME_CONTEXT {
    PVOID HwDeviceExtension;
    PHW_STREAM_OBJECT HwStreamObject;
    TIME_FUNCTION Function;
    ULONGLONG Time;        // stream time, 100 ns units
    ULONGLONG SystemTime;  // interrupt time at the moment Time was read, 100 ns units
};

typedef struct _STREAM_TIME_REFERENCE {
    LONGLONG CurrentOnboardClockValue;
    LARGE_INTEGER OnboardClockFrequency;
    LARGE_INTEGER CurrentSystemTime;
    ULONG Reserved[2];
} STREAM_TIME_REFERENCE, *PSTREAM_TIME_REFERENCE;

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

struct _HW_EVENT_DESCRIPTOR {
    BOOLEAN Enable;  // TRUE: the entry is being enabled; FALSE: disabled
    PKSEVENT_ENTRY EventEntry;
    PKSEVENTDATA EventData;
    union {
        PHW_STREAM_OBJECT StreamObject;  // stream events
        PVOID DeviceExtension;           // device events
    };
    ULONG EnableEventSetIndex;  // index of the set in the published event array
    PVOID HwInstanceExtension;
    ULONG Reserved;
};

// ---------------------------------------------------------------------------
// Request blocks
// ---------------------------------------------------------------------------

typedef enum {
    // Stream requests
    SRB_READ_DATA = 0x0000,
    SRB_WRITE_DATA = 0x0001,
    SRB_GET_STREAM_STATE = 0x0002,
    SRB_SET_STREAM_STATE = 0x0003,
    SRB_SET_STREAM_PROPERTY = 0x0004,
    SRB_GET_STREAM_PROPERTY = 0x0005,
    SRB_OPEN_MASTER_CLOCK = 0x0006,
    SRB_INDICATE_MASTER_CLOCK = 0x0007,
    SRB_UNKNOWN_STREAM_COMMAND = 0x0008,
    SRB_SET_STREAM_RATE = 0x0009,
    SRB_PROPOSE_DATA_FORMAT = 0x000A,
    SRB_CLOSE_MASTER_CLOCK = 0x000B,
    SRB_PROPOSE_STREAM_RATE = 0x000C,
    SRB_SET_DATA_FORMAT = 0x000D,
    SRB_GET_DATA_FORMAT = 0x000E,
    SRB_BEGIN_FLUSH = 0x000F,
    SRB_END_FLUSH = 0x0010,
    // Device requests
    SRB_GET_STREAM_INFO = 0x0100,
    SRB_OPEN_STREAM = 0x0101,
    SRB_CLOSE_STREAM = 0x0102,
    SRB_OPEN_DEVICE_INSTANCE = 0x0103,
    SRB_CLOSE_DEVICE_INSTANCE = 0x0104,
    SRB_GET_DEVICE_PROPERTY = 0x0105,
    SRB_SET_DEVICE_PROPERTY = 0x0106,
    SRB_INITIALIZE_DEVICE = 0x0107,
    SRB_CHANGE_POWER_STATE = 0x0108,
    SRB_UNINITIALIZE_DEVICE = 0x0109,
    SRB_UNKNOWN_DEVICE_COMMAND = 0x010A,
    SRB_PAGING_OUT_DRIVER = 0x010B,
    SRB_GET_DATA_INTERSECTION = 0x010C,
    SRB_INITIALIZATION_COMPLETE = 0x010D,
    SRB_SURPRISE_REMOVAL = 0x010E,
    SRB_DEVICE_METHOD = 0x010F,
    SRB_STREAM_METHOD = 0x0110,
    SRB_NOTIFY_IDLE_STATE = 0x0111,
} SRB_COMMAND;

// HW_STREAM_REQUEST_BLOCK.Flags: data requests carry both, control requests
// only SRB_HW_FLAGS_STREAM_REQUEST, device requests neither.
#define SRB_HW_FLAGS_DATA_TRANSFER 0x00000001
#define SRB_HW_FLAGS_STREAM_REQUEST 0x00000002

// CommandData.PropertyInfo of the property requests.
typedef struct _STREAM_PROPERTY_DESCRIPTOR {
    PKSPROPERTY Property;      // the identifier part of the request
    ULONG PropertySetID;       // index of the set in the published property array
    PVOID PropertyInfo;        // the value buffer
    ULONG PropertyInputSize;   // bytes at Property
    ULONG PropertyOutputSize;  // bytes at PropertyInfo
} STREAM_PROPERTY_DESCRIPTOR, *PSTREAM_PROPERTY_DESCRIPTOR;

// CommandData.MethodInfo of the method requests.
typedef struct _STREAM_METHOD_DESCRIPTOR {
    ULONG MethodSetID;
    PKSMETHOD Method;
    PVOID MethodInfo;
    LONG MethodInputSize;
    LONG MethodOutputSize;
} STREAM_METHOD_DESCRIPTOR, *PSTREAM_METHOD_DESCRIPTOR;

// CommandData.IntersectInfo of SRB_GET_DATA_INTERSECTION.
typedef struct _STREAM_DATA_INTERSECT_INFO {
    ULONG StreamNumber;
    PKSDATARANGE DataRange;        // the caller's range
    PVOID DataFormatBuffer;        // receives the chosen format
    ULONG SizeOfDataFormatBuffer;  // 0: the caller asks for the size only
} STREAM_DATA_INTERSECT_INFO, *PSTREAM_DATA_INTERSECT_INFO;

struct _HW_STREAM_REQUEST_BLOCK {
    ULONG SizeOfThisPacket;
    SRB_COMMAND Command;
    NTSTATUS Status;
    PHW_STREAM_OBJECT StreamObject;  // null for device requests (but SRB_OPEN/CLOSE_STREAM)
    PVOID HwDeviceExtension;
    PVOID SRBExtension;  // PerRequestExtensionSize bytes, zeroed for every request

    union _CommandData {
        PKSSTREAM_HEADER DataBufferArray;    // SRB_READ_DATA, SRB_WRITE_DATA
        PHW_STREAM_DESCRIPTOR StreamBuffer;  // SRB_GET_STREAM_INFO
        KSSTATE StreamState;                 // SRB_GET_STREAM_STATE, SRB_SET_STREAM_STATE
        PSTREAM_TIME_REFERENCE TimeReference;
        PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;    // property requests
        PKSDATAFORMAT OpenFormat;                    // SRB_OPEN_STREAM, SRB_PROPOSE/SET_DATA_FORMAT
        PPORT_CONFIGURATION_INFORMATION ConfigInfo;  // SRB_INITIALIZE_DEVICE
        HANDLE MasterClockHandle;                    // SRB_INDICATE_MASTER_CLOCK
        DEVICE_POWER_STATE DeviceState;              // SRB_CHANGE_POWER_STATE
        PSTREAM_DATA_INTERSECT_INFO IntersectInfo;   // SRB_GET_DATA_INTERSECTION
        PSTREAM_METHOD_DESCRIPTOR MethodInfo;        // method requests
        LONG FilterTypeIndex;
        BOOLEAN Idle;  // SRB_NOTIFY_IDLE_STATE
    } CommandData;

    ULONG NumberOfBuffers;  // stream headers at DataBufferArray
    ULONG TimeoutCounter;   // seconds left; 0: the request never times out
    ULONG TimeoutOriginal;
    PHW_STREAM_REQUEST_BLOCK NextSRB;
    PIRP Irp;
    ULONG Flags;  // SRB_HW_FLAGS_*
    PVOID HwInstanceExtension;
    union {
        ULONG NumberOfBytesToTransfer;
        ULONG ActualBytesTransferred;
    };
    PVOID ScatterGatherBuffer;
    ULONG NumberOfPhysicalPages;
    ULONG NumberOfScatterGatherElements;
    ULONG Reserved[1];
};

// ---------------------------------------------------------------------------
// Notifications
// ---------------------------------------------------------------------------

typedef enum {
    ReadyForNextStreamDataRequest = 1,
    ReadyForNextStreamControlRequest = 2,
    HardwareStarved = 3,
    StreamRequestComplete = 4,       // (type, stream object, SRB)
    SignalMultipleStreamEvents = 5,  // (type, stream object, const GUID* set, ULONG id)
    SignalStreamEvent = 6,           // (type, stream object, PKSEVENT_ENTRY)
    DeleteStreamEvent = 7,           // (type, stream object, PKSEVENT_ENTRY)
    StreamNotificationMaximum = 8,
} STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE;

typedef enum {
    ReadyForNextDeviceRequest = 1,
    DeviceRequestComplete = 2,       // (type, HwDeviceExtension, SRB)
    SignalMultipleDeviceEvents = 3,  // (type, HwDeviceExtension, const GUID* set, ULONG id)
    SignalDeviceEvent = 4,           // (type, HwDeviceExtension, PKSEVENT_ENTRY)
    DeleteDeviceEvent = 5,           // (type, HwDeviceExtension, PKSEVENT_ENTRY)
    SignalMultipleDeviceInstanceEvents = 6,
    DeviceNotificationMaximum = 7,
} STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE;

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

// Keeps a copy of `HwInitializationData` for `DriverObject` and installs the
// class's dispatch routines in it. STATUS_REVISION_MISMATCH when the size
// field does not match, STATUS_INVALID_PARAMETER without HwReceivePacket.
// PASSIVE_LEVEL (DriverEntry).
NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData);

// Device notifications; the arguments after HwDeviceExtension depend on the
// type (see the enumeration). Callable at DISPATCH_LEVEL and below.
VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                   PVOID HwDeviceExtension, ...);

// Stream notifications; the arguments after StreamObject depend on the type.
// Callable at DISPATCH_LEVEL and below.
VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                   PHW_STREAM_OBJECT StreamObject, ...);

// Reads the master clock given by SRB_INDICATE_MASTER_CLOCK: fills Time (for
// TIME_GET_STREAM_TIME, the clock's stream time) and SystemTime. Callable at
// DISPATCH_LEVEL and below.
VOID StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext);

// ---------------------------------------------------------------------------
// Layout checks (64-bit build)
// ---------------------------------------------------------------------------

static_assert(sizeof(HW_STREAM_INFORMATION) == 136, "SizeOfHwStreamInformation is 136");
static_assert(sizeof(HW_INITIALIZATION_DATA) == 88, "HwInitializationDataSize is 88");
static_assert(sizeof(KSPROPERTY_ITEM) == 72);
static_assert(offsetof(HW_STREAM_DESCRIPTOR, StreamInfo) == sizeof(HW_STREAM_HEADER));
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) % 8 == 0);

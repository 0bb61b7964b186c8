// Kernel-streaming records, constants and GUIDs as the camera driver and the
// stream class stand-in exchange them: identifiers of properties and events,
// data formats and ranges of the video capture pin, stream headers and frame
// information, allocator framing, the property and event tables a minidriver
// publishes, and the property structures of the video capture sets.
//
// Layouts follow the 64-bit build: every record whose byte size the system
// relies on is checked below with static_assert, and so are the offsets the
// driver's property handlers address directly.
#pragma once

#include "platform/kernel/ntbase.h"

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------

typedef LONGLONG REFERENCE_TIME;  // 100 ns units
typedef ULONG DWORD;
typedef int BOOL;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE;

// A GUID literal usable in constant tables: {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}.
#define LC_GUID(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    GUID                                                    \
    {                                                       \
        d1, d2, d3,                                         \
        {                                                   \
            b0, b1, b2, b3, b4, b5, b6, b7                  \
        }                                                   \
    }

// ---------------------------------------------------------------------------
// Identifiers: property, event and method requests
// ---------------------------------------------------------------------------

// The 8-byte alignment member makes the record 24 bytes on the 64-bit build;
// every property structure below starts with it.
typedef struct KSIDENTIFIER {
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;

typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY;
typedef KSIDENTIFIER KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSMETHOD, *PKSMETHOD;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

// KSPROPERTY.Flags
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200

// ---------------------------------------------------------------------------
// States and pin data flow
// ---------------------------------------------------------------------------

// An int as the system's compiler makes it: the state of a client's request
// may hold any 32-bit value, and every one of them must be a valid KSSTATE
// for the check that refuses it.
typedef enum : int {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE,
    *PKSSTATE;

typedef enum {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

// ---------------------------------------------------------------------------
// Data formats and ranges
// ---------------------------------------------------------------------------

typedef struct KSDATAFORMAT {
    union {
        struct {
            ULONG FormatSize;  // bytes of the whole format, this header included
            ULONG Flags;
            ULONG SampleSize;
            ULONG Reserved;
            GUID MajorFormat;
            GUID SubFormat;
            GUID Specifier;
        };
        LONGLONG Alignment;
    };
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

typedef struct tagKS_BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    USHORT biPlanes;
    USHORT biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} KS_BITMAPINFOHEADER, *PKS_BITMAPINFOHEADER;

#define KS_BI_RGB 0L

// biCompression of the YUV formats: the four characters, first in the low byte.
constexpr DWORD KsFourCC(char a, char b, char c, char d)
{
    return static_cast<DWORD>(static_cast<UCHAR>(a)) |
           (static_cast<DWORD>(static_cast<UCHAR>(b)) << 8) |
           (static_cast<DWORD>(static_cast<UCHAR>(c)) << 16) |
           (static_cast<DWORD>(static_cast<UCHAR>(d)) << 24);
}

// The bitmap header may be longer than 40 bytes (biSize); copies of the header
// are 48 + biSize bytes.
typedef struct tagKS_VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    KS_BITMAPINFOHEADER bmiHeader;
} KS_VIDEOINFOHEADER, *PKS_VIDEOINFOHEADER;

typedef struct _KS_VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS, *PKS_VIDEO_STREAM_CONFIG_CAPS;

typedef struct tagKS_DATARANGE_VIDEO {
    KSDATARANGE DataRange;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    DWORD StreamDescriptionFlags;
    DWORD MemoryAllocationFlags;
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    KS_VIDEOINFOHEADER VideoInfoHeader;  // must be last: the bitmap header may grow
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;

typedef struct tagKS_DATAFORMAT_VIDEOINFOHEADER {
    KSDATAFORMAT DataFormat;
    KS_VIDEOINFOHEADER VideoInfoHeader;  // must be last
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;

// KS_DATARANGE_VIDEO.StreamDescriptionFlags
#define KS_VIDEOSTREAM_PREVIEW 0x0001
#define KS_VIDEOSTREAM_CAPTURE 0x0002

// ---------------------------------------------------------------------------
// Stream headers and frame information
// ---------------------------------------------------------------------------

typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct {
    ULONG Size;  // this header plus the media-specific bytes that follow it
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;  // bytes available at Data
    ULONG DataUsed;     // bytes written at Data
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL 0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED 0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE 0x00000080
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200

// Follows the KSSTREAM_HEADER of every capture-pin frame (the stream's
// StreamHeaderMediaSpecific is its size).
typedef struct tagKS_FRAME_INFO {
    ULONG ExtendedHeaderSize;  // the size of this record, as the client set it
    DWORD dwFrameFlags;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    union {
        HANDLE hDirectDraw;
        ULONGLONG Reserved1;
    };
    union {
        HANDLE hSurfaceHandle;
        ULONGLONG Reserved2;
    };
    RECT DirectDrawRect;
    union {
        LONG lSurfacePitch;
        ULONG Reserved3;
    };
    ULONG Reserved4;
    ULONG Reserved5;
    ULONG Reserved6;
} KS_FRAME_INFO, *PKS_FRAME_INFO;

// KS_FRAME_INFO.dwFrameFlags
#define KS_VIDEO_FLAG_FRAME 0x0000
#define KS_VIDEO_FLAG_FIELD1 0x0001
#define KS_VIDEO_FLAG_FIELD2 0x0002

// ---------------------------------------------------------------------------
// Allocator framing (KSPROPERTY_CONNECTION_ALLOCATORFRAMING)
// ---------------------------------------------------------------------------

typedef struct {
    union {
        ULONG OptionsFlags;
        ULONG RequirementsFlags;
    };
    ULONG PoolType;  // a POOL_TYPE value
    ULONG Frames;
    ULONG FrameSize;
    ULONG FileAlignment;
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;

#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY 0x00000004
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE 0x00000008
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

// ---------------------------------------------------------------------------
// Topology
// ---------------------------------------------------------------------------

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

typedef struct {
    ULONG CategoriesCount;
    const GUID* Categories;
    ULONG TopologyNodesCount;
    const GUID* TopologyNodes;
    ULONG TopologyConnectionsCount;
    const KSTOPOLOGY_CONNECTION* TopologyConnections;
    const GUID* TopologyNodesNames;
    ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;

// ---------------------------------------------------------------------------
// Property tables a minidriver publishes
// ---------------------------------------------------------------------------

typedef struct _IRP IRP;
typedef NTSTATUS (*PFNKSHANDLER)(IRP* Irp, PKSIDENTIFIER Request, PVOID Data);

typedef struct {
    ULONG MembersFlags;  // KSPROPERTY_MEMBER_*
    ULONG MembersSize;   // bytes of one member
    ULONG MembersCount;
    ULONG Flags;  // KSPROPERTY_MEMBER_FLAG_*
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001

typedef struct {
    KSPROPERTY_MEMBERSHEADER MembersHeader;
    const VOID* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

typedef struct {
    KSIDENTIFIER PropTypeSet;  // KSPROPTYPESETID_General with the VT_ type as Id
    ULONG MembersListCount;
    const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;

#define VT_I4 3

typedef struct {
    LONG SignedMinimum;
    LONG SignedMaximum;
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

// One property of a set. A minidriver of the stream class gives no handlers:
// the get and set slots only say whether the direction is supported (any
// non-zero value), and requests reach the minidriver as property SRBs.
// MinProperty is the least size of the request's identifier part, MinData the
// least size of its value buffer.
typedef struct {
    ULONG PropertyId;
    union {
        PFNKSHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    ULONG MinProperty;
    ULONG MinData;
    union {
        PFNKSHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    const KSPROPERTY_VALUES* Values;
    ULONG RelationsCount;
    const KSPROPERTY* Relations;
    PFNKSHANDLER SupportHandler;
    ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct {
    const GUID* Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const VOID* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

// ---------------------------------------------------------------------------
// Event tables and entries
// ---------------------------------------------------------------------------

// What a client passes when it enables an event.
typedef struct {
    ULONG NotificationType;  // KSEVENTF_*
    ULONG Reserved;
    PVOID Reserved2[2];
} KSEVENTDATA, *PKSEVENTDATA;

#define KSEVENTF_EVENT_HANDLE 0x00000001
#define KSEVENTF_SEMAPHORE_HANDLE 0x00000002

// One enabled event, owned by the stream class; minidrivers only pass it back.
typedef struct _KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;
    const GUID* Set;
    ULONG EventId;
    ULONG Reserved;
    PKSEVENTDATA EventData;
} KSEVENT_ENTRY, *PKSEVENT_ENTRY;

typedef NTSTATUS (*PFNKSADDEVENT)(IRP* Irp, PKSEVENTDATA EventData, PKSEVENT_ENTRY EventEntry);
typedef VOID (*PFNKSREMOVEEVENT)(PVOID FileObject, PKSEVENT_ENTRY EventEntry);

typedef struct {
    ULONG EventId;
    ULONG DataInput;       // least size of the client's KSEVENTDATA
    ULONG ExtraEntryData;  // bytes the class appends to each entry for the minidriver
    PFNKSADDEVENT AddHandler;
    PFNKSREMOVEEVENT RemoveHandler;
    PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;

typedef struct {
    const GUID* Set;
    ULONG EventsCount;
    const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

#define KSEVENT_VIDCAPTOSTI_EXT_TRIGGER 0

// ---------------------------------------------------------------------------
// Property identifiers and structures of the sets the driver serves
// ---------------------------------------------------------------------------

typedef struct {
    ULONG Size;   // bytes of the items that follow
    ULONG Count;  // number of items
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// KSPROPSETID_Connection
#define KSPROPERTY_CONNECTION_STATE 0
#define KSPROPERTY_CONNECTION_PRIORITY 1
#define KSPROPERTY_CONNECTION_DATAFORMAT 2
#define KSPROPERTY_CONNECTION_ALLOCATORFRAMING 3

// PROPSETID_VIDCAP_DROPPEDFRAMES
#define KSPROPERTY_DROPPEDFRAMES_CURRENT 0

typedef struct {
    KSPROPERTY Property;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;

// PROPSETID_VIDCAP_VIDEOPROCAMP
typedef enum {
    KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0,
    KSPROPERTY_VIDEOPROCAMP_CONTRAST = 1,
    KSPROPERTY_VIDEOPROCAMP_HUE = 2,
    KSPROPERTY_VIDEOPROCAMP_SATURATION = 3,
    KSPROPERTY_VIDEOPROCAMP_SHARPNESS = 4,
    KSPROPERTY_VIDEOPROCAMP_GAMMA = 5,
    KSPROPERTY_VIDEOPROCAMP_COLORENABLE = 6,
    KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE = 7,
    KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION = 8,
} KSPROPERTY_VIDCAP_VIDEOPROCAMP;

#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002

typedef struct {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;
    ULONG Capabilities;
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;

// PROPSETID_VIDCAP_CAMERACONTROL
typedef enum {
    KSPROPERTY_CAMERACONTROL_PAN = 0,
    KSPROPERTY_CAMERACONTROL_TILT = 1,
    KSPROPERTY_CAMERACONTROL_ROLL = 2,
    KSPROPERTY_CAMERACONTROL_ZOOM = 3,
    KSPROPERTY_CAMERACONTROL_EXPOSURE = 4,
    KSPROPERTY_CAMERACONTROL_IRIS = 5,
    KSPROPERTY_CAMERACONTROL_FOCUS = 6,
} KSPROPERTY_VIDCAP_CAMERACONTROL;

#define KSPROPERTY_CAMERACONTROL_FLAGS_AUTO 0x0001
#define KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL 0x0002

typedef struct {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;
    ULONG Capabilities;
} KSPROPERTY_CAMERACONTROL_S, *PKSPROPERTY_CAMERACONTROL_S;

// PROPSETID_VIDCAP_VIDEOCOMPRESSION
typedef enum {
    KSPROPERTY_VIDEOCOMPRESSION_GETINFO = 0,
    KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE = 1,
    KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME = 2,
    KSPROPERTY_VIDEOCOMPRESSION_QUALITY = 3,
} KSPROPERTY_VIDCAP_VIDEOCOMPRESSION;

#define KS_CompressCanQuality 0x0001

typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG DefaultKeyFrameRate;
    LONG DefaultPFrameRate;
    LONG DefaultQuality;
    LONG NumberOfQualitySettings;
    LONG Capabilities;
} KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, *PKSPROPERTY_VIDEOCOMPRESSION_GETINFO_S;

typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Value;
} KSPROPERTY_VIDEOCOMPRESSION_S, *PKSPROPERTY_VIDEOCOMPRESSION_S;

// PROPSETID_VIDCAP_VIDEOCONTROL
typedef enum {
    KSPROPERTY_VIDEOCONTROL_CAPS = 0,
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE = 1,
    KSPROPERTY_VIDEOCONTROL_FRAME_RATES = 2,
    KSPROPERTY_VIDEOCONTROL_MODE = 3,
} KSPROPERTY_VIDCAP_VIDEOCONTROL;

typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG VideoControlCaps;
} KSPROPERTY_VIDEOCONTROL_CAPS_S, *PKSPROPERTY_VIDEOCONTROL_CAPS_S;

typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Mode;
} KSPROPERTY_VIDEOCONTROL_MODE_S, *PKSPROPERTY_VIDEOCONTROL_MODE_S;

typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
    LONGLONG CurrentActualFrameRate;
    LONGLONG CurrentMaxAvailableFrameRate;
} KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, *PKSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S;

typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
} KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S, *PKSPROPERTY_VIDEOCONTROL_FRAME_RATES_S;

// ---------------------------------------------------------------------------
// GUIDs of the public sets, formats, categories and pins
// ---------------------------------------------------------------------------

inline constexpr GUID KSDATAFORMAT_TYPE_VIDEO =
    LC_GUID(0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO =
    LC_GUID(0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
inline constexpr GUID MEDIASUBTYPE_I420 =
    LC_GUID(0x30323449, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID MEDIASUBTYPE_YUY2 =
    LC_GUID(0x32595559, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID MEDIASUBTYPE_RGB24 =
    LC_GUID(0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);

inline constexpr GUID KSCATEGORY_VIDEO =
    LC_GUID(0x6994AD05, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
inline constexpr GUID KSCATEGORY_CAPTURE =
    LC_GUID(0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
inline constexpr GUID PINNAME_VIDEO_CAPTURE =
    LC_GUID(0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
inline constexpr GUID PINNAME_VIDEO_STILL =
    LC_GUID(0xFB6C428A, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
inline constexpr GUID KSMEDIUMSETID_Standard =
    LC_GUID(0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
inline constexpr GUID KSPROPTYPESETID_General =
    LC_GUID(0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

inline constexpr GUID KSPROPSETID_Connection =
    LC_GUID(0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
inline constexpr GUID KSPROPSETID_Stream =
    LC_GUID(0x65AABA60, 0x98AE, 0x11CF, 0xA1, 0x0D, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);
inline constexpr GUID PROPSETID_VIDCAP_DROPPEDFRAMES =
    LC_GUID(0xC6E13344, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP =
    LC_GUID(0xC6E13360, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
inline constexpr GUID PROPSETID_VIDCAP_CAMERACONTROL =
    LC_GUID(0xC6E13370, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCOMPRESSION =
    LC_GUID(0xC6E13343, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCONTROL =
    LC_GUID(0x6A2E0670, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);

inline constexpr GUID KSEVENTSETID_VIDCAPTOSTI =
    LC_GUID(0xDB47DE20, 0xF628, 0x11D1, 0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05);

// ---------------------------------------------------------------------------
// Layout checks (64-bit build)
// ---------------------------------------------------------------------------

static_assert(sizeof(GUID) == 16);
static_assert(sizeof(KSIDENTIFIER) == 24, "KSPROPERTY is 24 bytes");
static_assert(offsetof(KSIDENTIFIER, Id) == 16 && offsetof(KSIDENTIFIER, Flags) == 20);
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16 &&
              offsetof(KSDATAFORMAT, SubFormat) == 32 && offsetof(KSDATAFORMAT, Specifier) == 48);
static_assert(sizeof(RECT) == 16 && sizeof(SIZE) == 8);
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48, "copies are 48 + biSize bytes");
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128, "ConfigCaps compares as 128 bytes");
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80);
static_assert(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296, "KS_DATARANGE_VIDEO is 296 bytes");
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152, "a format is biSize + 112 bytes");
static_assert(sizeof(KSTIME) == 16);
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32 &&
              offsetof(KSSTREAM_HEADER, Data) == 40);
static_assert(sizeof(KS_FRAME_INFO) == 72, "KS_FRAME_INFO is 72 bytes");
static_assert(offsetof(KS_FRAME_INFO, PictureNumber) == 8 &&
              offsetof(KS_FRAME_INFO, DropCount) == 16);
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40 &&
              offsetof(KSPROPERTY_VIDEOPROCAMP_S, Value) == 24 &&
              offsetof(KSPROPERTY_VIDEOPROCAMP_S, Flags) == 28 &&
              offsetof(KSPROPERTY_VIDEOPROCAMP_S, Capabilities) == 32);
static_assert(sizeof(KSPROPERTY_CAMERACONTROL_S) == 40 &&
              offsetof(KSPROPERTY_CAMERACONTROL_S, Value) == 24 &&
              offsetof(KSPROPERTY_CAMERACONTROL_S, Flags) == 28 &&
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

// The six device property sets: CameraControl, VideoProcAmp,
// VideoCompression, the custom controls, the custom commands and
// VideoControl, their published item tables and their get and set handlers.
//
// Every value buffer begins with the 24-byte KSPROPERTY header; the offsets
// below are within it. A value buffer shorter than the item needs is refused
// with STATUS_BUFFER_TOO_SMALL before anything is read from or written to it.
//
// Handlers run at PASSIVE_LEVEL on the device request path, concurrently with
// the frame thread, which reads the control arrays without a lock: every
// store below is one aligned 32-bit value, so the library sees either the old
// or the new value of each field.
#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"

namespace {

// ---------------------------------------------------------------------------
// Value layouts
// ---------------------------------------------------------------------------

#define VALUE_OFFSET 24             // Value / StreamIndex / the custom entry
// The same offset serves several layouts: Flags for the control sets, Value for the compression
// items, the caps or mode word of VideoControl, and AutoFg when a custom control is set.
#define FLAGS_OFFSET 28             // Flags / Value of the compression items
#define CAPABILITIES_OFFSET 32      // Capabilities
// 24 header bytes plus Value, Flags and Capabilities make 36; the 8-byte alignment of KSPROPERTY
// rounds the structure up to 40. GetControl fills 24 to 35 and leaves the last four bytes as the
// caller sent them.
#define CONTROL_VALUE_BYTES 40      // KSPROPERTY_VIDEOPROCAMP_S, KSPROPERTY_CAMERACONTROL_S
// 24 + 8 * 4 = 56. GetCustomControl copies sizeof(ControlDescription) bytes to offset 24, so a
// field added to that structure must also raise this size, or the copy runs past the length that
// was checked.
#define CUSTOM_VALUE_BYTES 56       // header + the eight fields of a control entry
// CurVal is the eighth LONG of the entry: 24 + 7 * 4 = 52. SetCustomControl depends on this
// position, so it must follow any reordering of the entry's fields.
#define CUSTOM_CURVAL_OFFSET 52     // CurVal within a custom control value
#define COMPRESSION_VALUE_BYTES 32  // KSPROPERTY_VIDEOCOMPRESSION_S
// 24 + 6 * 4: StreamIndex, the key frame, P-frame and quality defaults, the number of quality
// settings and the capabilities.
#define GETINFO_VALUE_BYTES 48      // KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S
#define VIDEOCONTROL_VALUE_BYTES 32
#define ACTUAL_RATE_VALUE_BYTES 56  // KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S
// Header, StreamIndex, RangeIndex and the 8-byte Dimensions: 24 + 4 + 4 + 8. It is the identifier
// part a width request must carry, and the interval list is returned separately in the value
// buffer.
#define FRAME_RATES_PROPERTY_BYTES 40

constexpr LONG kKeyFrameRate = 30;
constexpr LONG kPFramesPerKeyFrame = 1;
// Reported as the current and default quality while the step list is unusable, so a get still
// succeeds where a set is refused.
constexpr LONG kQualityWithoutSteps = 10000;
// Frame intervals are counted in 100 ns units, so a rate becomes an interval by dividing this
// number by it: 10000000 / 30 = 333333.
constexpr LONGLONG kIntervalsPerSecond = 10000000;
constexpr LONGLONG kMaxAvailableFrameInterval = 333333;

// Bit 5 of both Setting19 output registers.
#define OUTPUT_SWITCH_BIT 0x20
#define ASIC_REGISTER_OUTPUT_SWITCH_A 0x8175
#define ASIC_REGISTER_OUTPUT_SWITCH_B 0x8173

// Copying byte by byte puts no alignment demand on the caller's buffer. There is no bounds check
// here: the caller must first have made sure that Offset + 4 bytes are present.
inline LONG ReadLong(const UCHAR* Value, ULONG Offset)
{
    LONG v;
    RtlCopyMemory(&v, Value + Offset, sizeof(v));
    return v;
}

inline VOID WriteLong(UCHAR* Value, ULONG Offset, LONG V)
{
    RtlCopyMemory(Value + Offset, &V, sizeof(V));
}

// Used for frame intervals, which are 64-bit. As with WriteLong, the length check is the caller's
// job.
inline VOID WriteLongLong(UCHAR* Value, ULONG Offset, LONGLONG V)
{
    RtlCopyMemory(Value + Offset, &V, sizeof(V));
}

// ---------------------------------------------------------------------------
// Item tables
//
// The control sets (CameraControl, VideoProcAmp, custom controls) have one
// item per control entry; RefreshPropertyTables sets each item's support and
// value description from its entry at every SRB_GET_STREAM_INFO. Their
// storage is therefore writable; the sets that never change are const.
// ---------------------------------------------------------------------------

// Items of a stream class minidriver name no handlers, relations or values
// beyond what is set here; sets have no fast I/O table.
#define NO_HANDLERS                                                                          \
    .Values = nullptr, .RelationsCount = 0, .Relations = nullptr, .SupportHandler = nullptr, \
    .SerializedSize = 0
#define NO_FAST_IO .FastIoCount = 0, .FastIoTable = nullptr

// One slot for each control of the three sets. RefreshPropertyTables runs a single index through
// all of them, so a new control set needs its count added here.
constexpr ULONG kControlItems = CAMERA_CONTROL_COUNT + PROCAMP_CONTROL_COUNT + CUSTOM_CONTROL_COUNT;

// These three tables are all zero until RefreshPropertyTables has run, which reads as items
// without get or set support. The published sets hold their addresses, so a refresh changes
// contents in place and never replaces a table.
KSPROPERTY_ITEM gCameraControlItems[CAMERA_CONTROL_COUNT];
KSPROPERTY_ITEM gProcAmpItems[PROCAMP_CONTROL_COUNT];
KSPROPERTY_ITEM gCustomControlItems[CUSTOM_CONTROL_COUNT];

// Per control item: the stepped range and the default, as two member lists.
struct ControlValues {
    // Members points at Range and Default, and Values points at Members, all inside the same
    // object. An entry must therefore stay where it was filled: a copy would still point into the
    // original.
    KSPROPERTY_STEPPING_LONG Range;
    LONG Default;
    KSPROPERTY_MEMBERSLIST Members[2];
    KSPROPERTY_VALUES Values;
};
// Static storage, because the published items keep pointers into it after RefreshPropertyTables
// returns.
ControlValues gControlValues[kControlItems];

// Only QUALITY can be set, and CompressionRequest enforces the same rule itself. The sizes here
// must agree with the ones it demands: 48 bytes for GETINFO, 32 for the others.
const KSPROPERTY_ITEM kVideoCompressionItems[] = {
    {.PropertyId = KSPROPERTY_VIDEOCOMPRESSION_GETINFO,
     .GetSupported = TRUE,
     .MinProperty = GETINFO_VALUE_BYTES,
     .MinData = GETINFO_VALUE_BYTES,
     .SetSupported = FALSE,
     NO_HANDLERS},
    {.PropertyId = KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE,
     .GetSupported = TRUE,
     .MinProperty = COMPRESSION_VALUE_BYTES,
     .MinData = COMPRESSION_VALUE_BYTES,
     .SetSupported = FALSE,
     NO_HANDLERS},
    {.PropertyId = KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME,
     .GetSupported = TRUE,
     .MinProperty = COMPRESSION_VALUE_BYTES,
     .MinData = COMPRESSION_VALUE_BYTES,
     .SetSupported = FALSE,
     NO_HANDLERS},
    {.PropertyId = KSPROPERTY_VIDEOCOMPRESSION_QUALITY,
     .GetSupported = TRUE,
     .MinProperty = COMPRESSION_VALUE_BYTES,
     .MinData = COMPRESSION_VALUE_BYTES,
     .SetSupported = TRUE,
     NO_HANDLERS},
};

// MODE is the one settable item, matching SetVideoControl. The 40 bytes that FRAME_RATES asks for
// as its identifier are what RequestedWidth needs to reach Dimensions.
const KSPROPERTY_ITEM kVideoControlItems[] = {
    {.PropertyId = KSPROPERTY_VIDEOCONTROL_CAPS,
     .GetSupported = TRUE,
     .MinProperty = VIDEOCONTROL_VALUE_BYTES,
     .MinData = VIDEOCONTROL_VALUE_BYTES,
     .SetSupported = FALSE,
     NO_HANDLERS},
    {.PropertyId = KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE,
     .GetSupported = TRUE,
     .MinProperty = ACTUAL_RATE_VALUE_BYTES,
     .MinData = ACTUAL_RATE_VALUE_BYTES,
     .SetSupported = FALSE,
     NO_HANDLERS},
    // The answer's length depends on the rate list: no minimum value size.
    {.PropertyId = KSPROPERTY_VIDEOCONTROL_FRAME_RATES,
     .GetSupported = TRUE,
     .MinProperty = FRAME_RATES_PROPERTY_BYTES,
     .MinData = 0,
     .SetSupported = FALSE,
     NO_HANDLERS},
    {.PropertyId = KSPROPERTY_VIDEOCONTROL_MODE,
     .GetSupported = TRUE,
     .MinProperty = VIDEOCONTROL_VALUE_BYTES,
     .MinData = VIDEOCONTROL_VALUE_BYTES,
     .SetSupported = TRUE,
     NO_HANDLERS},
};

// Custom commands: MinProperty equals MinData. Item 34's sizes depend on the
// image library's picture size and are set by RefreshPropertyTables.
KSPROPERTY_ITEM gCustomCommandItems[] = {
    {.PropertyId = 32,
     .GetSupported = TRUE,
     .MinProperty = 32,
     .MinData = 32,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 33,
     .GetSupported = TRUE,
     .MinProperty = 40,
     .MinData = 40,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 34,
     .GetSupported = TRUE,
     .MinProperty = 40,
     .MinData = 40,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 35,
     .GetSupported = TRUE,
     .MinProperty = 32,
     .MinData = 32,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 50,
     .GetSupported = TRUE,
     .MinProperty = 32,
     .MinData = 32,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 51,
     .GetSupported = TRUE,
     .MinProperty = 32,
     .MinData = 32,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 52,
     .GetSupported = TRUE,
     .MinProperty = 32,
     .MinData = 32,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 53,
     .GetSupported = TRUE,
     .MinProperty = 4128,
     .MinData = 4128,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 54,
     .GetSupported = TRUE,
     .MinProperty = 160,
     .MinData = 160,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 55,
     .GetSupported = TRUE,
     .MinProperty = 4136,
     .MinData = 4136,
     .SetSupported = TRUE,
     NO_HANDLERS},
    {.PropertyId = 56,
     .GetSupported = TRUE,
     .MinProperty = 32,
     .MinData = 32,
     .SetSupported = FALSE,
     NO_HANDLERS},
    {.PropertyId = 60,
     .GetSupported = TRUE,
     .MinProperty = 176,
     .MinData = 176,
     .SetSupported = FALSE,
     NO_HANDLERS},
    {.PropertyId = 61,
     .GetSupported = TRUE,
     .MinProperty = 32,
     .MinData = 32,
     .SetSupported = FALSE,
     NO_HANDLERS},
};
// Counted by position, not by id: rows 0 and 1 are items 32 and 33. Inserting or moving a row
// ahead of item 34 means changing this too, or the refresh writes the picture size into another
// item.
constexpr ULONG kStillPictureItem = 2;  // index of item 34 above

// The published sets, in their published order.
const KSPROPERTY_SET kDevicePropertySets[DEVICE_PROPERTY_SET_COUNT] = {
    {.Set = &PROPSETID_VIDCAP_CAMERACONTROL,
     .PropertiesCount = CAMERA_CONTROL_COUNT,
     .PropertyItem = gCameraControlItems,
     NO_FAST_IO},
    {.Set = &PROPSETID_VIDCAP_VIDEOPROCAMP,
     .PropertiesCount = PROCAMP_CONTROL_COUNT,
     .PropertyItem = gProcAmpItems,
     NO_FAST_IO},
    {.Set = &PROPSETID_VIDCAP_VIDEOCOMPRESSION,
     .PropertiesCount = sizeof(kVideoCompressionItems) / sizeof(kVideoCompressionItems[0]),
     .PropertyItem = kVideoCompressionItems,
     NO_FAST_IO},
    {.Set = &PROPSETID_CUSTOM_CONTROLS,
     .PropertiesCount = CUSTOM_CONTROL_COUNT,
     .PropertyItem = gCustomControlItems,
     NO_FAST_IO},
    {.Set = &PROPSETID_CUSTOM_COMMANDS,
     .PropertiesCount = sizeof(gCustomCommandItems) / sizeof(gCustomCommandItems[0]),
     .PropertyItem = gCustomCommandItems,
     NO_FAST_IO},
    {.Set = &PROPSETID_VIDCAP_VIDEOCONTROL,
     .PropertiesCount = sizeof(kVideoControlItems) / sizeof(kVideoControlItems[0]),
     .PropertyItem = kVideoControlItems,
     NO_FAST_IO},
};

// One control item from its entry: supported exactly when the entry is
// enabled, stepping range MinVal .. MaxVal by SDelta, default Defaul.
VOID FillControlItem(KSPROPERTY_ITEM* Item, ControlValues* Values, ULONG Id, ULONG MinSize,
                     const ControlDescription& Entry)
{
    // The range and default are copied rather than referenced, so later changes to the entry reach
    // the published description only at the next refresh.
    Values->Range.SteppingDelta = static_cast<ULONG>(Entry.SDelta);
    Values->Range.Reserved = 0;
    Values->Range.Bounds.SignedMinimum = Entry.MinVal;
    Values->Range.Bounds.SignedMaximum = Entry.MaxVal;
    Values->Default = Entry.Defaul;
    // First list: one stepped range. MembersSize is the size of a single member and MembersCount
    // says how many follow.
    Values->Members[0] = {.MembersHeader = {.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES,
                                            .MembersSize = sizeof(Values->Range),
                                            .MembersCount = 1,
                                            .Flags = 0},
                          .Members = &Values->Range};
    // Second list: a single LONG. The DEFAULT flag is what marks it as the default value instead
    // of one more permitted value.
    Values->Members[1] = {.MembersHeader = {.MembersFlags = KSPROPERTY_MEMBER_VALUES,
                                            .MembersSize = sizeof(Values->Default),
                                            .MembersCount = 1,
                                            .Flags = KSPROPERTY_MEMBER_FLAG_DEFAULT},
                          .Members = &Values->Default};
    // VT_I4 declares the values as 32-bit signed integers, which matches the LONG fields that the
    // member lists point to.
    Values->Values.PropTypeSet.Set = KSPROPTYPESETID_General;
    Values->Values.PropTypeSet.Id = VT_I4;
    Values->Values.PropTypeSet.Flags = 0;
    Values->Values.MembersListCount = 2;
    Values->Values.MembersList = Values->Members;

    // Clearing the whole item first leaves the handler, relation and serialized size fields null
    // or zero, so only the fields set below carry meaning.
    RtlZeroMemory(Item, sizeof(*Item));
    Item->PropertyId = Id;
    // Get and set support always go together for a control. The handlers test Enable again on each
    // request, so a control disabled after the refresh is refused even while the table still lists
    // it.
    Item->GetSupported = Entry.Enable != 0 ? TRUE : FALSE;
    Item->SetSupported = Entry.Enable != 0 ? TRUE : FALSE;
    Item->MinProperty = MinSize;
    Item->MinData = MinSize;
    // Attached for disabled entries as well; only the two support fields tell them apart.
    Item->Values = &Values->Values;
}

// Guards every use of Levels in CompressionRequest: a count of at least 1 makes Levels[0]
// meaningful, and the upper limit bounds the search loop.
BOOLEAN HaveSteps(const QualitySteps* Steps)
{
    return Steps->StepCount >= 1 && Steps->StepCount <= QUALITY_MAX_STEPS;
}

// Both callers walk FRAME_RATE_ENTRIES rows of whichever table is returned, so the two tables must
// each have at least that many.
const FrameRateDescription* FrameRatesInUse(const MinidriverContext* Context)
{
    return Context->HighSpeed ? HighSpeedFrameRates : FullSpeedFrameRates;
}

// ---------------------------------------------------------------------------
// CameraControl and VideoProcAmp
// ---------------------------------------------------------------------------

NTSTATUS GetControl(ControlDescription* Entries, ULONG Count, ULONG Id,
                    PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PULONG ActualBytes)
{
    // Id is unsigned, so one comparison covers the whole range, and it has to come before
    // Entries[Id] is read. A disabled control gets the same answer as an unknown one.
    if (Id >= Count || Entries[Id].Enable == 0) return STATUS_NOT_SUPPORTED;
    if (Descriptor->PropertyOutputSize < CONTROL_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
    auto* value = static_cast<PUCHAR>(Descriptor->PropertyInfo);
    const ControlDescription& entry = Entries[Id];
    WriteLong(value, VALUE_OFFSET, entry.CurVal);
    WriteLong(value, FLAGS_OFFSET, entry.AutoFg);
    // AutoCb goes out as Capabilities but never comes back in: SetControl does not read that
    // field.
    WriteLong(value, CAPABILITIES_OFFSET, entry.AutoCb);
    Descriptor->PropertyOutputSize = CONTROL_VALUE_BYTES;
    *ActualBytes = CONTROL_VALUE_BYTES;
    return STATUS_SUCCESS;
}

// Shared by CameraControl and VideoProcAmp; the caller passes the array and its count. Only CurVal
// and AutoFg change, while the range, default and capabilities stay under the driver's control.
NTSTATUS SetControl(ControlDescription* Entries, ULONG Count, ULONG Id,
                    PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PULONG ActualBytes)
{
    if (Id >= Count || Entries[Id].Enable == 0) return STATUS_NOT_SUPPORTED;
    if (Descriptor->PropertyOutputSize < CONTROL_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
    const auto* value = static_cast<const UCHAR*>(Descriptor->PropertyInfo);
    ControlDescription& entry = Entries[Id];
    // The value is read once into a local, so the number that passes the range check is the number
    // that gets stored.
    const LONG v = ReadLong(value, VALUE_OFFSET);
    *ActualBytes = CONTROL_VALUE_BYTES;
    // Both limits are allowed values. Leaving here, before either store, means a refused request
    // changes neither CurVal nor AutoFg, although ActualBytes already reports 40.
    if (v < entry.MinVal || v > entry.MaxVal) return STATUS_INVALID_PARAMETER;
    entry.CurVal = v;
    entry.AutoFg = ReadLong(value, FLAGS_OFFSET);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Custom controls
// ---------------------------------------------------------------------------

NTSTATUS GetCustomControl(MinidriverContext* Context, ULONG Id,
                          PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PULONG ActualBytes)
{
    if (Id >= CUSTOM_CONTROL_COUNT || Context->CustomControls[Id].Enable == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Descriptor->PropertyOutputSize < CUSTOM_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
    auto* value = static_cast<PUCHAR>(Descriptor->PropertyInfo);
    // The client receives the complete entry, range and default included, whereas the two standard
    // control sets return only three of its fields.
    RtlCopyMemory(value + VALUE_OFFSET, &Context->CustomControls[Id], sizeof(ControlDescription));
    Descriptor->PropertyOutputSize = CUSTOM_VALUE_BYTES;
    *ActualBytes = CUSTOM_VALUE_BYTES;
    return STATUS_SUCCESS;
}

// Takes a value shaped like the one GetCustomControl returns, but uses only CurVal and AutoFg from
// it. The range check runs against the stored entry, so limits sent by the client have no effect.
NTSTATUS SetCustomControl(MinidriverContext* Context, ULONG Id,
                          PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PULONG ActualBytes)
{
    PAGED_CODE();
    if (Id >= CUSTOM_CONTROL_COUNT || Context->CustomControls[Id].Enable == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Descriptor->PropertyOutputSize < CUSTOM_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
    const auto* value = static_cast<const UCHAR*>(Descriptor->PropertyInfo);
    ControlDescription& entry = Context->CustomControls[Id];
    const LONG v = ReadLong(value, CUSTOM_CURVAL_OFFSET);
    // Starts as the failure and is not returned early, because the output switch below must be
    // reached for a refused value too. In that case the entry is unchanged and the registers are
    // written again from its old CurVal.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (v >= entry.MinVal && v <= entry.MaxVal) {
        entry.CurVal = v;
        // Offset 28 is the second LONG of the entry.
        entry.AutoFg = ReadLong(value, FLAGS_OFFSET);
        status = STATUS_SUCCESS;
    }
    *ActualBytes = CUSTOM_VALUE_BYTES;
    // The output switch acts at once, from whatever value the entry holds now.
    if (Id == CUSTOM_OUTPUT_SWITCH) ProgramOutputSwitch(Context, entry.CurVal);
    return status;
}

// ---------------------------------------------------------------------------
// VideoCompression
// ---------------------------------------------------------------------------

NTSTATUS CompressionRequest(MinidriverContext* Context, BOOLEAN Set, ULONG Id,
                            PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PULONG ActualBytes)
{
    PAGED_CODE();
    const ULONG needed =
        Id == KSPROPERTY_VIDEOCOMPRESSION_GETINFO ? GETINFO_VALUE_BYTES : COMPRESSION_VALUE_BYTES;
    // The ids run from GETINFO at 0 to QUALITY at 3, so this single test rejects everything
    // unknown. The size chosen above for such an id is never used.
    if (Id > KSPROPERTY_VIDEOCOMPRESSION_QUALITY) return STATUS_NOT_SUPPORTED;
    if (Set && Id != KSPROPERTY_VIDEOCOMPRESSION_QUALITY) return STATUS_NOT_SUPPORTED;
    if (Descriptor->PropertyOutputSize < needed) return STATUS_BUFFER_TOO_SMALL;

    auto* value = static_cast<PUCHAR>(Descriptor->PropertyInfo);
    // StreamIndex, from the identifier part when it carries one (these sets
    // send the whole structure as both), else from the value.
    const UCHAR* identifier = Descriptor->PropertyInputSize >= VALUE_OFFSET + sizeof(ULONG)
                                  ? reinterpret_cast<const UCHAR*>(Descriptor->Property)
                                  : value;
    // Only stream 0 is accepted. An identifier of 28 bytes or more (24 + 4) supplies the index;
    // with a shorter one the value is read, which is possible because its length was checked
    // above.
    if (ReadLong(identifier, VALUE_OFFSET) != 0) return STATUS_INVALID_PARAMETER;

    // Each bus speed has its own step list and selection, so a set changes only the list of the
    // speed in use.
    QualitySteps* steps = Context->HighSpeed ? &Context->HighSpeedSteps : &Context->FullSpeedSteps;
    const BOOLEAN haveSteps = HaveSteps(steps);
    const LONG current = haveSteps ? CurrentQualityLevel(steps) : kQualityWithoutSteps;

    if (Set) {
        // Must precede the search: without a usable list there is no Levels[0] to compare with and
        // no selection to move.
        if (!haveSteps) return STATUS_NOT_SUPPORTED;
        *ActualBytes = COMPRESSION_VALUE_BYTES;
        // The levels run from the highest down. A value at or above the first
        // selects it; otherwise the last level still at or above the value
        // (the one just above it, or the last level when the value is below
        // them all). Only an exact level succeeds, but the selection moves
        // either way.
        const LONG wanted = ReadLong(value, FLAGS_OFFSET);
        LONG index = 0;
        // With levels 9000, 7000, 5000 a request for 6000 ends at index 1 (7000) and returns
        // STATUS_INVALID_PARAMETER; 7000 ends there too and succeeds; 9500 skips the loop and
        // takes index 0; 100 runs through to index 2.
        if (wanted < steps->Levels[0]) {
            for (LONG i = 0; i < steps->StepCount; ++i) {
                if (steps->Levels[i] >= wanted) index = i;
            }
        }
        steps->StepIndex = index;
        SaveQualitySteps(Context);
        // The status is decided only after the selection has been stored and SaveQualitySteps
        // called, so a caller that gets an error can read back the level now in force.
        return steps->Levels[index] == wanted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }

    switch (Id) {
        case KSPROPERTY_VIDEOCOMPRESSION_GETINFO:
            // NumberOfQualitySettings (at 40) is left as the caller sent it.
            WriteLong(value, 28, haveSteps ? kKeyFrameRate : 0);        // DefaultKeyFrameRate
            WriteLong(value, 32, haveSteps ? kPFramesPerKeyFrame : 0);  // DefaultPFrameRate
            WriteLong(value, 36, current);                              // DefaultQuality
            WriteLong(value, 44, haveSteps ? 1 : 0);                    // Capabilities: CanQuality
            *ActualBytes = GETINFO_VALUE_BYTES;
            return STATUS_SUCCESS;
        // This answer and the next are constants that do not look at the step list, unlike the
        // GETINFO defaults, which are 0 without one.
        case KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE:
            WriteLong(value, FLAGS_OFFSET, kKeyFrameRate);
            break;
        case KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME:
            WriteLong(value, FLAGS_OFFSET, kPFramesPerKeyFrame);
            break;
        // The id check at the top leaves QUALITY as the only id that can arrive here.
        default:  // QUALITY
            WriteLong(value, FLAGS_OFFSET, current);
            break;
    }
    *ActualBytes = COMPRESSION_VALUE_BYTES;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// VideoControl
// ---------------------------------------------------------------------------

// Dimensions.cx of an ACTUAL_FRAME_RATE or FRAME_RATES request, from its
// identifier part (both structures carry Dimensions at 32).
BOOLEAN RequestedWidth(PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PLONG Width)
{
    // 40 bytes cover the header, both indexes and Dimensions at 32 to 39. On FALSE the output is
    // left untouched, so the width must not be used.
    if (Descriptor->PropertyInputSize < FRAME_RATES_PROPERTY_BYTES) return FALSE;
    *Width = ReadLong(reinterpret_cast<const UCHAR*>(Descriptor->Property),
                      offsetof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S, Dimensions));
    return TRUE;
}

// Length 0 is a size query for the two rate items: they answer STATUS_BUFFER_OVERFLOW with the
// needed size in ActualBytes and touch no buffer. CAPS and MODE have no such query and refuse a
// zero length as too small.
NTSTATUS GetVideoControl(MinidriverContext* Context, ULONG Id,
                         PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PULONG ActualBytes)
{
    auto* value = static_cast<PUCHAR>(Descriptor->PropertyInfo);
    const ULONG length = Descriptor->PropertyOutputSize;
    const FrameRateDescription* table = FrameRatesInUse(Context);
    LONG width = 0;

    switch (Id) {
        case KSPROPERTY_VIDEOCONTROL_CAPS:
        case KSPROPERTY_VIDEOCONTROL_MODE:
            if (length < VIDEOCONTROL_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            WriteLong(value, FLAGS_OFFSET, 0);  // VideoControlCaps / Mode
            *ActualBytes = VIDEOCONTROL_VALUE_BYTES;
            return STATUS_SUCCESS;

        case KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE: {
            if (!RequestedWidth(Descriptor, &width)) return STATUS_INVALID_PARAMETER;
            BOOLEAN known = FALSE;
            for (ULONG i = 0; i < FRAME_RATE_ENTRIES; ++i) {
                // Rows with DimenX 0 are skipped, so a request for width 0 matches nothing. Only
                // the width is compared; the requested height plays no part.
                if (table[i].DimenX != 0 && static_cast<LONG>(table[i].DimenX) == width)
                    known = TRUE;
            }
            if (!known) return STATUS_NOT_SUPPORTED;
            *ActualBytes = length == 0 ? ACTUAL_RATE_VALUE_BYTES : 0;
            // A zero length has just put 56 into ActualBytes, while a length of 1 to 55 leaves 0
            // there and is refused on the next line.
            if (length == 0) return STATUS_BUFFER_OVERFLOW;
            if (length < ACTUAL_RATE_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
            WriteLongLong(
                value,
                offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, CurrentActualFrameRate),
                Context->AvgTimePerFrame);
            // 333333 units of 100 ns are about 33.3 ms, or 30 frames a second. The answer is the
            // same for every known width.
            WriteLongLong(
                value,
                offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, CurrentMaxAvailableFrameRate),
                kMaxAvailableFrameInterval);
            *ActualBytes = ACTUAL_RATE_VALUE_BYTES;
            return STATUS_SUCCESS;
        }

        case KSPROPERTY_VIDEOCONTROL_FRAME_RATES: {
            if (!RequestedWidth(Descriptor, &width)) return STATUS_INVALID_PARAMETER;
            // Stays null when no row has the requested width, which separates an unknown width
            // from a known one whose rate list is empty.
            const FrameRateDescription* entry = nullptr;
            for (ULONG i = 0; i < FRAME_RATE_ENTRIES; ++i) {
                if (table[i].DimenX != 0 && static_cast<LONG>(table[i].DimenX) == width) {
                    entry = &table[i];  // the last one wins
                }
            }
            if (entry == nullptr) return STATUS_NOT_SUPPORTED;
            ULONG n = entry->RateCount;
            // The clamp keeps the loop below inside the rate array, and the needed size is
            // computed from the clamped count so that both agree.
            if (n > FRAME_RATE_MAX_RATES) n = FRAME_RATE_MAX_RATES;
            // The 8-byte list header plus one 64-bit interval per rate: three rates need 8 + 3 * 8
            // = 32 bytes.
            const ULONG needed = static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM)) + 8 * n;
            *ActualBytes = needed;
            if (length == 0) return STATUS_BUFFER_OVERFLOW;
            if (length < needed) return STATUS_BUFFER_TOO_SMALL;
            // Slowest first: the intervals ascend.
            KSMULTIPLE_ITEM header = {.Size = 8 * n, .Count = n};
            RtlCopyMemory(value, &header, sizeof(header));
            for (ULONG i = 0; i < n; ++i) {
                // The rates are read back to front: with n = 3 the first interval comes from
                // Rates[2] and the last from Rates[0]. A rate of 15 gives 10000000 / 15 = 666666,
                // and a rate of 0 or less gives 0, which avoids dividing by zero.
                const LONGLONG rate = entry->Rates[n - 1 - i];
                WriteLongLong(value, sizeof(KSMULTIPLE_ITEM) + 8 * i,
                              rate > 0 ? kIntervalsPerSecond / rate : 0);
            }
            return STATUS_SUCCESS;
        }

        default:
            return STATUS_NOT_SUPPORTED;
    }
}

// The mode word is not read or kept, so a later get of MODE still answers 0.
NTSTATUS SetVideoControl(ULONG Id, PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PULONG ActualBytes)
{
    if (Id != KSPROPERTY_VIDEOCONTROL_MODE) return STATUS_NOT_SUPPORTED;
    if (Descriptor->PropertyOutputSize < VIDEOCONTROL_VALUE_BYTES) return STATUS_BUFFER_TOO_SMALL;
    *ActualBytes = VIDEOCONTROL_VALUE_BYTES;  // accepted, nothing to change
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

NTSTATUS DispatchProperty(MinidriverContext* Context, BOOLEAN Set,
                          PSTREAM_PROPERTY_DESCRIPTOR Descriptor, PULONG ActualBytes)
{
    *ActualBytes = 0;
    // Set and Id are read from the identifier just below, so it must hold a full KSPROPERTY.
    // ActualBytes is already 0, and stays so on this refusal.
    if (Descriptor == nullptr || Descriptor->Property == nullptr ||
        Descriptor->PropertyInputSize < sizeof(KSPROPERTY)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Every handler reads or writes beyond the header; a missing value
    // buffer only passes for the size queries that write nothing.
    if (Descriptor->PropertyInfo == nullptr) Descriptor->PropertyOutputSize = 0;

    const GUID& set = Descriptor->Property->Set;
    const ULONG id = Descriptor->Property->Id;
    auto* value = static_cast<PUCHAR>(Descriptor->PropertyInfo);
    // Taken after the null-buffer adjustment, so a missing buffer arrives in the handlers as
    // length 0. The control handlers then refuse it as too small, while a FRAME_RATES query for a
    // known width learns the size it needs.
    const ULONG length = Descriptor->PropertyOutputSize;

    // Only the set is chosen here; each handler checks the id against its own range.
    if (IsEqualGUID(set, PROPSETID_VIDCAP_CAMERACONTROL)) {
        return Set ? SetControl(Context->CameraControls, CAMERA_CONTROL_COUNT, id, Descriptor,
                                ActualBytes)
                   : GetControl(Context->CameraControls, CAMERA_CONTROL_COUNT, id, Descriptor,
                                ActualBytes);
    }
    if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOPROCAMP)) {
        return Set ? SetControl(Context->ProcAmpControls, PROCAMP_CONTROL_COUNT, id, Descriptor,
                                ActualBytes)
                   : GetControl(Context->ProcAmpControls, PROCAMP_CONTROL_COUNT, id, Descriptor,
                                ActualBytes);
    }
    if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOCOMPRESSION)) {
        return CompressionRequest(Context, Set, id, Descriptor, ActualBytes);
    }
    if (IsEqualGUID(set, PROPSETID_CUSTOM_CONTROLS)) {
        return Set ? SetCustomControl(Context, id, Descriptor, ActualBytes)
                   : GetCustomControl(Context, id, Descriptor, ActualBytes);
    }
    if (IsEqualGUID(set, PROPSETID_CUSTOM_COMMANDS)) {
        // The command handlers get the value pointer and length instead of the descriptor, so
        // ActualBytes is their only way to report a size from here.
        return Set ? SetCustomCommand(Context, id, value, length, ActualBytes)
                   : GetCustomCommand(Context, id, value, length, ActualBytes);
    }
    if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOCONTROL)) {
        return Set ? SetVideoControl(id, Descriptor, ActualBytes)
                   : GetVideoControl(Context, id, Descriptor, ActualBytes);
    }
    // An unknown set ends here with ActualBytes still 0.
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

PKSPROPERTY_SET DevicePropertySets()
{
    // Published through the stream header's non-const pointer; nobody writes
    // through it.
    return const_cast<PKSPROPERTY_SET>(kDevicePropertySets);
}

// PASSIVE_LEVEL, SRB_GET_STREAM_INFO.
VOID RefreshPropertyTables(MinidriverContext* Context)
{
    PAGED_CODE();

    // Runs on across the three loops while i restarts, which gives each control its own
    // ControlValues slot. The loop index also becomes the property id, the same number the
    // handlers use to index the control arrays.
    ULONG v = 0;
    for (ULONG i = 0; i < CAMERA_CONTROL_COUNT; ++i, ++v) {
        FillControlItem(&gCameraControlItems[i], &gControlValues[v], i, CONTROL_VALUE_BYTES,
                        Context->CameraControls[i]);
    }
    for (ULONG i = 0; i < PROCAMP_CONTROL_COUNT; ++i, ++v) {
        FillControlItem(&gProcAmpItems[i], &gControlValues[v], i, CONTROL_VALUE_BYTES,
                        Context->ProcAmpControls[i]);
    }
    for (ULONG i = 0; i < CUSTOM_CONTROL_COUNT; ++i, ++v) {
        FillControlItem(&gCustomControlItems[i], &gControlValues[v], i, CUSTOM_VALUE_BYTES,
                        Context->CustomControls[i]);
    }
    // The image library's buffer size plus the bytes that precede the picture in the value. It is
    // taken anew at each refresh because it depends on the context.
    const ULONG still = StillPictureValueSize(Context);
    gCustomCommandItems[kStillPictureItem].MinProperty = still;
    gCustomCommandItems[kStillPictureItem].MinData = still;
}

// PASSIVE_LEVEL, SRB_GET_DEVICE_PROPERTY.
NTSTATUS GetDeviceProperty(MinidriverContext* Context, PSTREAM_PROPERTY_DESCRIPTOR Descriptor,
                           PULONG ActualBytes)
{
    PAGED_CODE();
    return DispatchProperty(Context, FALSE, Descriptor, ActualBytes);
}

// PASSIVE_LEVEL, SRB_SET_DEVICE_PROPERTY.
NTSTATUS SetDeviceProperty(MinidriverContext* Context, PSTREAM_PROPERTY_DESCRIPTOR Descriptor,
                           PULONG ActualBytes)
{
    PAGED_CODE();
    return DispatchProperty(Context, TRUE, Descriptor, ActualBytes);
}

// PASSIVE_LEVEL: property set, capture start, stream close, power-down.
VOID ProgramOutputSwitch(MinidriverContext* Context, LONG Value)
{
    PAGED_CODE();

    // Each register is handled on its own, so a failure on the first does not keep the second from
    // being updated.
    const USHORT registers[] = {ASIC_REGISTER_OUTPUT_SWITCH_A, ASIC_REGISTER_OUTPUT_SWITCH_B};
    for (USHORT reg : registers) {
        UCHAR byte = 0;
        // Without the current contents the other seven bits are unknown; writing a byte built from
        // the initial 0 would clear them, so the register is left alone.
        if (!NT_SUCCESS(ReadAsicRegister(Context, reg, &byte))) continue;
        // Any nonzero value switches on, and only bit 5 changes: 0x41 becomes 0x61 when on, and
        // 0x61 becomes 0x41 when off. The casts bring the result back from int to one byte.
        byte = Value != 0 ? static_cast<UCHAR>(byte | OUTPUT_SWITCH_BIT)
                          : static_cast<UCHAR>(byte & ~OUTPUT_SWITCH_BIT);
        WriteAsicRegister(Context, reg, byte);
    }
}

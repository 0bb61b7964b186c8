// Control descriptions: the three arrays of ControlDescription records that
// the property handlers, the capture start and the image library work on,
// read from one registry subkey per control and written back (flags and
// current value only) so that the user's settings survive a restart.
//
// There is no built-in table of controls: a control the registry does not
// describe reads as all zeros and is not offered. PASSIVE_LEVEL; no lock
// (loads never run while a capture runs, so the frame thread sees stable
// records).
#include "driver/config/registry.h"

namespace {

// Registry value names, in field order: the record is filled by position.
const PCWSTR kFieldNames[8] = {
    u"Enable", u"AutoFg", u"AutoCb", u"MinVal", u"MaxVal", u"SDelta", u"Defaul", u"CurVal",
};
static_assert(sizeof(ControlDescription) == sizeof(kFieldNames) / sizeof(kFieldNames[0]) * 4);

// Subkeys of the entries, indexed by property id.
const PCWSTR kProcAmpSubkeys[PROCAMP_CONTROL_COUNT] = {
    u"Settings\\VideoProcAmp\\Brightness",    u"Settings\\VideoProcAmp\\Contrast",
    u"Settings\\VideoProcAmp\\Hue",           u"Settings\\VideoProcAmp\\Saturation",
    u"Settings\\VideoProcAmp\\Sharpness",     u"Settings\\VideoProcAmp\\Gamma",
    u"Settings\\VideoProcAmp\\ColorEnable",   u"Settings\\VideoProcAmp\\WhiteBalance",
    u"Settings\\VideoProcAmp\\BackLightComp",
};

const PCWSTR kCameraControlSubkeys[CAMERA_CONTROL_COUNT] = {
    u"Settings\\CameraContrl\\Pan",      u"Settings\\CameraContrl\\Tilt",
    u"Settings\\CameraContrl\\Roll",     u"Settings\\CameraContrl\\Zoom",
    u"Settings\\CameraContrl\\Exposure", u"Settings\\CameraContrl\\Iris",
    u"Settings\\CameraContrl\\Focus",
};

const PCWSTR kCustomSubkeys[CUSTOM_CONTROL_COUNT] = {
    u"Settings\\CustomDefine\\Setting0",  u"Settings\\CustomDefine\\Setting1",
    u"Settings\\CustomDefine\\Setting2",  u"Settings\\CustomDefine\\Setting3",
    u"Settings\\CustomDefine\\Setting4",  u"Settings\\CustomDefine\\Setting5",
    u"Settings\\CustomDefine\\Setting6",  u"Settings\\CustomDefine\\Setting7",
    u"Settings\\CustomDefine\\Setting8",  u"Settings\\CustomDefine\\Setting9",
    u"Settings\\CustomDefine\\Setting10", u"Settings\\CustomDefine\\Setting11",
    u"Settings\\CustomDefine\\Setting12", u"Settings\\CustomDefine\\Setting13",
    u"Settings\\CustomDefine\\Setting14", u"Settings\\CustomDefine\\Setting15",
    u"Settings\\CustomDefine\\Setting16", u"Settings\\CustomDefine\\Setting17",
    u"Settings\\CustomDefine\\Setting18", u"Settings\\CustomDefine\\Setting19",
};

// Replaces the whole record, current value included, with what the registry
// holds; 0 for every missing value.
VOID LoadEntry(MinidriverContext* ctx, PCWSTR subkey, ControlDescription* entry)
{
    PAGED_CODE();

    LONG fields[8];
    for (ULONG i = 0; i < 8; ++i) fields[i] = ReadDeviceDword(ctx, subkey, kFieldNames[i], 0);
    entry->Enable = fields[0];
    entry->AutoFg = fields[1];
    entry->AutoCb = fields[2];
    entry->MinVal = fields[3];
    entry->MaxVal = fields[4];
    entry->SDelta = fields[5];
    entry->Defaul = fields[6];
    entry->CurVal = fields[7];
}

VOID SaveEntry(MinidriverContext* ctx, PCWSTR subkey, const ControlDescription* entry)
{
    PAGED_CODE();

    WriteDeviceDword(ctx, subkey, u"AutoFg", static_cast<ULONG>(entry->AutoFg));
    WriteDeviceDword(ctx, subkey, u"CurVal", static_cast<ULONG>(entry->CurVal));
}

// The one-shot reset after a stream open: manual, value 0.
VOID ForceManual(ControlDescription* entry)
{
    PAGED_CODE();

    entry->AutoFg = CONTROL_FLAG_MANUAL;
    entry->CurVal = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loads
// ---------------------------------------------------------------------------

VOID LoadProcAmpDescriptions(MinidriverContext* Context)
{
    PAGED_CODE();

    for (ULONG i = 0; i < PROCAMP_CONTROL_COUNT; ++i)
        LoadEntry(Context, kProcAmpSubkeys[i], &Context->ProcAmpControls[i]);
}

VOID LoadCameraControlDescriptions(MinidriverContext* Context)
{
    PAGED_CODE();

    for (ULONG i = 0; i < CAMERA_CONTROL_COUNT; ++i)
        LoadEntry(Context, kCameraControlSubkeys[i], &Context->CameraControls[i]);
}

VOID LoadCustomDescriptions(MinidriverContext* Context)
{
    PAGED_CODE();

    for (ULONG i = 0; i < CUSTOM_CONTROL_COUNT; ++i) {
        ControlDescription* entry = &Context->CustomControls[i];
        LoadEntry(Context, kCustomSubkeys[i], entry);
        if (i == CUSTOM_FORCED_MANUAL_FIRST && Context->ForceManualPending != 0) ForceManual(entry);
        if (i == CUSTOM_PICTURE_PATH && Context->ForceManualPending != 0) {
            ForceManual(entry);
            Context->ForceManualPending = 0;
        }
        if (i == CUSTOM_OUTPUT_SWITCH) Context->OutputSwitchValue = entry->CurVal;
    }
}

VOID LoadControlDescriptions(MinidriverContext* Context)
{
    PAGED_CODE();

    LoadProcAmpDescriptions(Context);
    LoadCameraControlDescriptions(Context);
    LoadCustomDescriptions(Context);
}

// ---------------------------------------------------------------------------
// Saves
// ---------------------------------------------------------------------------

VOID SaveProcAmpStates(MinidriverContext* Context)
{
    PAGED_CODE();

    for (ULONG i = 0; i < PROCAMP_CONTROL_COUNT; ++i)
        SaveEntry(Context, kProcAmpSubkeys[i], &Context->ProcAmpControls[i]);
}

VOID SaveCameraControlStates(MinidriverContext* Context)
{
    PAGED_CODE();

    for (ULONG i = 0; i < CAMERA_CONTROL_COUNT; ++i)
        SaveEntry(Context, kCameraControlSubkeys[i], &Context->CameraControls[i]);
}

VOID SaveCustomStates(MinidriverContext* Context)
{
    PAGED_CODE();

    for (ULONG i = 0; i < CUSTOM_CONTROL_COUNT; ++i)
        SaveEntry(Context, kCustomSubkeys[i], &Context->CustomControls[i]);
}

VOID SaveControlStates(MinidriverContext* Context)
{
    PAGED_CODE();

    SaveProcAmpStates(Context);
    SaveCameraControlStates(Context);
    SaveCustomStates(Context);
}

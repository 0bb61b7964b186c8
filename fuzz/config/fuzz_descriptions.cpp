// Fuzzes the control, format, frame-rate and quality description loaders over
// arbitrary registry content. The input is a list of values to store under
// the driver key: [subkey byte][name byte][type byte][length byte][data].
// Subkeys and names are drawn from the real layout (plus strays), so missing
// keys, missing values, odd types and odd lengths all occur.
//
// Checked after the loads: every count and index lies inside its list, no
// rate within a count is zero, and saving what was loaded and loading again
// gives the same tables (the loads are idempotent over their own saves).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/config/registry.h"
#include "platform/kernel/pool.h"
#include "platform/registry/registry.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;

const char16_t kDriverKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\Fuzz\\0000";

const char16_t* const kSubkeys[] = {
    u"",
    u"Settings\\VideoProcAmp\\Brightness",
    u"Settings\\VideoProcAmp\\BackLightComp",
    u"Settings\\CameraContrl\\Exposure",
    u"Settings\\CustomDefine\\Setting17",
    u"Settings\\CustomDefine\\Setting18",
    u"Settings\\CustomDefine\\Setting19",
    u"Settings\\VideoCompres\\HighSpeed",
    u"Settings\\VideoCompres\\FullSpeed",
    u"Settings\\VideoFormat\\HighSpeed\\Setting0",
    u"Settings\\VideoFormat\\FullSpeed\\Setting4",
    u"Settings\\MulFrameRate\\HighSpeed\\Setting0",
    u"Settings\\MulFrameRate\\HighSpeed\\Setting9",
    u"Settings\\MulFrameRate\\FullSpeed\\Setting3",
    u"Settings\\Stray",
};
const char16_t* const kNames[] = {
    u"Enable", u"AutoFg", u"AutoCb",   u"MinVal",         u"MaxVal",    u"SDelta",
    u"Defaul", u"CurVal", u"StepInfo", u"FormatID",       u"FormatNum", u"FormatSize",
    u"DimenX", u"DimenY", u"FrSetp",   u"AllotBandWidth", u"Stray",
};

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

// Creates the key at the driver-key-relative path, component by component.
HANDLE CreatePath(HANDLE root, const char16_t* path)
{
    HANDLE current = root;
    std::u16string rest(path);
    while (!rest.empty()) {
        const size_t cut = rest.find(u'\\');
        std::u16string part = rest.substr(0, cut);
        rest = cut == std::u16string::npos ? u"" : rest.substr(cut + 1);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, part.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, current, nullptr);
        HANDLE next = nullptr;
        ULONG disposition = 0;
        const NTSTATUS status =
            ZwCreateKey(&next, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition);
        if (current != root) ZwClose(current);
        if (!NT_SUCCESS(status)) return nullptr;
        current = next;
    }
    return current;
}

// One class of description per run (chosen by the input), to keep a run
// short: each load opens a key per value, hundreds of them for the controls.
enum Class { Controls = 0, Quality = 1, Rates = 2, Formats = 3 };

struct Tables {
    ControlDescription procAmp[PROCAMP_CONTROL_COUNT];
    ControlDescription camera[CAMERA_CONTROL_COUNT];
    ControlDescription custom[CUSTOM_CONTROL_COUNT];
    QualitySteps high, full;
    FrameRateDescription highRates[FRAME_RATE_ENTRIES], fullRates[FRAME_RATE_ENTRIES];
    FormatDescription highFormats[FORMAT_TABLE_ENTRIES], fullFormats[FORMAT_TABLE_ENTRIES];
};

void Load(MinidriverContext* ctx, Class which, Tables* out)
{
    std::memset(out, 0, sizeof(*out));
    switch (which) {
        case Controls:
            LoadControlDescriptions(ctx);
            std::memcpy(out->procAmp, ctx->ProcAmpControls, sizeof(out->procAmp));
            std::memcpy(out->camera, ctx->CameraControls, sizeof(out->camera));
            std::memcpy(out->custom, ctx->CustomControls, sizeof(out->custom));
            break;
        case Quality:
            LoadQualitySteps(ctx);
            out->high = ctx->HighSpeedSteps;
            out->full = ctx->FullSpeedSteps;
            break;
        case Rates:
            LoadFrameRateDescriptions(ctx);
            std::memcpy(out->highRates, HighSpeedFrameRates, sizeof(out->highRates));
            std::memcpy(out->fullRates, FullSpeedFrameRates, sizeof(out->fullRates));
            break;
        case Formats:
            LoadFormatDescriptions(ctx);
            std::memcpy(out->highFormats, ctx->HighSpeedFormats, sizeof(out->highFormats));
            std::memcpy(out->fullFormats, ctx->FullSpeedFormats, sizeof(out->fullFormats));
            break;
    }
}

void Save(MinidriverContext* ctx, Class which)
{
    if (which == Controls) SaveControlStates(ctx);
    if (which == Quality) SaveQualitySteps(ctx);
    if (which == Rates) SaveFrameRateDescriptions(ctx);
}

void CheckInvariants(Class which, const Tables& t)
{
    if (which == Quality) {
        for (const QualitySteps* s : {&t.high, &t.full}) {
            Check(s->StepCount >= 1 && s->StepCount <= QUALITY_MAX_STEPS);
            Check(s->StepIndex >= 0 && s->StepIndex < s->StepCount);
        }
    }
    if (which == Rates) {
        for (const FrameRateDescription* table : {t.highRates, t.fullRates}) {
            for (int i = 0; i < FRAME_RATE_ENTRIES; ++i) {
                const FrameRateDescription& e = table[i];
                Check(e.RateCount <= FRAME_RATE_MAX_RATES);
                Check(e.RateIndex == 0 || e.RateIndex < e.RateCount);
                for (ULONG k = 0; k < e.RateCount; ++k) Check(e.Rates[k] >= 1 && e.Rates[k] <= 255);
                if (e.RateCount == 0) Check(e.DimenX == 0 && e.DimenY == 0);
            }
        }
    }
    if (which == Formats) {
        for (const FormatDescription* table : {t.highFormats, t.fullFormats}) {
            for (int i = 0; i < FORMAT_TABLE_ENTRIES; ++i) {
                Check(table[i].FormatNum <= FORMAT_MAX_SIZES);
                for (ULONG j = 0; j < FORMAT_SIZE_SLOTS; ++j) Check(table[i].FormatSize[j] <= 0xFF);
            }
        }
    }
}

struct Setup {
    DEVICE_OBJECT device{};
    MinidriverContext* ctx = nullptr;

    Setup()
    {
        void* memory = ::operator new (sizeof(MinidriverContext), std::align_val_t{16});
        std::memset(memory, 0, sizeof(MinidriverContext));
        ctx = static_cast<MinidriverContext*>(memory);
        ctx->LowerDevice = &device;
        AllocateFormatTables(ctx);
    }
};

}  // namespace

// Every registry read allocates (and frees) a small pool block, and the pool
// stand-in's record of freed blocks grows and shrinks in steps, so nearly
// every run would set off a process-wide leak scan and the target would slow
// to a crawl. Leaks of the code under test are pool blocks, and each run
// checks those itself; the malloc leak scan is switched off unless asked for.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0) return 0;
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char flag[] = "-detect_leaks=0";
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size > kMaxInput) return 0;
    MinidriverContext* ctx = setup.ctx;
    Check(ctx->HighSpeedFormats != nullptr && ctx->FullSpeedFormats != nullptr);

    platform::registry::Clear();
    platform::registry::SetDeviceKey(&setup.device, kDriverKey);
    HANDLE driverKey = nullptr;
    Check(NT_SUCCESS(IoOpenDeviceRegistryKey(&setup.device, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS,
                                             &driverKey)));
    for (size_t at = 0; at + 4 <= size;) {
        const char16_t* subkey = kSubkeys[data[at] % (sizeof(kSubkeys) / sizeof(kSubkeys[0]))];
        const char16_t* value = kNames[data[at + 1] % (sizeof(kNames) / sizeof(kNames[0]))];
        const ULONG type = data[at + 2] % 12;
        size_t length = data[at + 3];
        at += 4;
        if (length > size - at) length = size - at;
        HANDLE key = subkey[0] == 0 ? driverKey : CreatePath(driverKey, subkey);
        if (key != nullptr) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, value);
            ZwSetValueKey(key, &name, 0, type, const_cast<uint8_t*>(data + at),
                          static_cast<ULONG>(length));
            if (key != driverKey) ZwClose(key);
        }
        at += length;
    }
    ZwClose(driverKey);

    const Class which = static_cast<Class>(size > 0 ? (data[0] >> 1) & 3 : 0);
    const bool forced = size > 0 && (data[0] & 1) != 0;
    ctx->ForceManualPending = forced ? 1 : 0;
    Tables first, second;
    Load(ctx, which, &first);
    CheckInvariants(which, first);
    if (which == Controls) {
        Check(ctx->ForceManualPending == 0);
        Check(ctx->OutputSwitchValue == ctx->CustomControls[CUSTOM_OUTPUT_SWITCH].CurVal);
    }

    // What was saved reads back as it was loaded. Setting17 and Setting18
    // forced by a pending stream open read back as forced only where their
    // subkey exists to take the save (a write into a missing key is lost).
    Save(ctx, which);
    Load(ctx, which, &second);
    CheckInvariants(which, second);
    if (forced && which == Controls) {
        for (int i : {CUSTOM_FORCED_MANUAL_FIRST, CUSTOM_PICTURE_PATH}) {
            first.custom[i] = {};
            second.custom[i] = {};
        }
    }
    Check(std::memcmp(&first, &second, sizeof(first)) == 0);
    // Only the two format tables of the setup stay allocated.
    Check(platform::pool::Outstanding(LUMACAP_POOL_TAG).size() == 2);
    return 0;
}

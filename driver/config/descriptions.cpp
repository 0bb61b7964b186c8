// Format, frame-rate and compression-quality descriptions, one table of each
// per USB bus speed, read from the registry and (selections only) written
// back.
//
// Users index the lists with the counts and indices these tables hold (data
// ranges, frame intervals, the quality property), so a load leaves every
// table inside its lists: a FormatNum above 10 is clamped to 10; a RateCount
// above 10 is clamped to 10 and the rate list is cut before its first zero
// rate; a RateIndex or StepIndex not below its count becomes 0; a frame-rate
// entry left without a rate is rejected (its size is cleared, so no picture
// size finds it). The installation never writes such entries.
//
// PASSIVE_LEVEL, no lock. The frame-rate tables are driver-wide: with two
// cameras the last load wins for both.
#include "driver/config/registry.h"

// One table per bus speed, shared by every device context. LoadFrameRateDescriptions fills both,
// RecordRunningFrameRate moves the RateIndex of their entries, and SaveFrameRateDescriptions
// writes counts, indices and rates back. Entry i belongs to subkey Setting i of its speed, so the
// order of entries must not change between load and save.
FrameRateDescription HighSpeedFrameRates[FRAME_RATE_ENTRIES];
FrameRateDescription FullSpeedFrameRates[FRAME_RATE_ENTRIES];

namespace {

// Registry records: byte 0 the count, byte 1 the index, bytes 2..11 the list.
constexpr ULONG kStepRecordBytes = 12;
constexpr ULONG kRateRecordBytes = 12;
// FormatSize is stored with one byte per slot and has no count or index in front, unlike the two
// records above.
constexpr ULONG kFormatSizeBytes = FORMAT_SIZE_SLOTS;

// A StepInfo that cannot be used is the single level 100 %.
constexpr UCHAR kDefaultStepLevel = 100;
// Levels are held in hundredths of a percent, so 10000 is 100 %, the same value LoadSteps makes
// from kDefaultStepLevel.
constexpr LONG kFullQuality = 10000;

constexpr LONGLONG kHundredNanosecondsPerSecond = 10000000;

// Registry paths for one bus speed. The position in Formats or Rates is also the index of the
// table entry that the subkey fills, which lets the same load and save helpers serve both speeds.
struct SpeedSubkeys {
    PCWSTR Quality;
    PCWSTR Formats[FORMAT_TABLE_ENTRIES];
    PCWSTR Rates[FRAME_RATE_ENTRIES];
};

const SpeedSubkeys kHighSpeedSubkeys = {
    .Quality = u"Settings\\VideoCompres\\HighSpeed",
    .Formats =
        {
            u"Settings\\VideoFormat\\HighSpeed\\Setting0",
            u"Settings\\VideoFormat\\HighSpeed\\Setting1",
            u"Settings\\VideoFormat\\HighSpeed\\Setting2",
            u"Settings\\VideoFormat\\HighSpeed\\Setting3",
            u"Settings\\VideoFormat\\HighSpeed\\Setting4",
        },
    .Rates =
        {
            u"Settings\\MulFrameRate\\HighSpeed\\Setting0",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting1",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting2",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting3",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting4",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting5",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting6",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting7",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting8",
            u"Settings\\MulFrameRate\\HighSpeed\\Setting9",
        },
};

const SpeedSubkeys kFullSpeedSubkeys = {
    .Quality = u"Settings\\VideoCompres\\FullSpeed",
    .Formats =
        {
            u"Settings\\VideoFormat\\FullSpeed\\Setting0",
            u"Settings\\VideoFormat\\FullSpeed\\Setting1",
            u"Settings\\VideoFormat\\FullSpeed\\Setting2",
            u"Settings\\VideoFormat\\FullSpeed\\Setting3",
            u"Settings\\VideoFormat\\FullSpeed\\Setting4",
        },
    .Rates =
        {
            u"Settings\\MulFrameRate\\FullSpeed\\Setting0",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting1",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting2",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting3",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting4",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting5",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting6",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting7",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting8",
            u"Settings\\MulFrameRate\\FullSpeed\\Setting9",
        },
};

// ---------------------------------------------------------------------------
// Invariants
// ---------------------------------------------------------------------------

VOID NormaliseSteps(QualitySteps* steps)
{
    PAGED_CODE();

    // Checks the index only, so StepCount must already be at least 1 for index 0 to name a real
    // level; LoadSteps makes sure of that before the call. With 5 steps, an index of 5 or more
    // becomes 0.
    if (steps->StepIndex < 0 || steps->StepIndex >= steps->StepCount) steps->StepIndex = 0;
}

VOID NormaliseRates(FrameRateDescription* entry)
{
    PAGED_CODE();

    // The clamp has to come first, because the loop below uses RateCount as its bound when it
    // reads Rates.
    if (entry->RateCount > FRAME_RATE_MAX_RATES) entry->RateCount = FRAME_RATE_MAX_RATES;
    for (ULONG k = 0; k < entry->RateCount; ++k) {
        // Rates after a zero are dropped even if they are valid. With a count of 5 and rates 30,
        // 15, 0, 10, 5 the count becomes 2, and a stored index of 3 then falls back to 0 below.
        if (entry->Rates[k] == 0) {
            entry->RateCount = k;
            break;
        }
    }
    // Compared with the count after the cut, not the stored one. An empty list also ends with
    // index 0, since no index is below a count of 0.
    if (entry->RateIndex >= entry->RateCount) entry->RateIndex = 0;
    if (entry->RateCount == 0) {
        entry->DimenX = 0;
        entry->DimenY = 0;
    }
}

VOID NormaliseFormats(FormatDescription* table)
{
    PAGED_CODE();

    for (ULONG i = 0; i < FORMAT_TABLE_ENTRIES; ++i) {
        // Limits only the count; the size slots themselves are left as loaded.
        if (table[i].FormatNum > FORMAT_MAX_SIZES) table[i].FormatNum = FORMAT_MAX_SIZES;
    }
}

// ---------------------------------------------------------------------------
// Per-speed steps
// ---------------------------------------------------------------------------

VOID LoadSteps(MinidriverContext* ctx, const SpeedSubkeys* keys, QualitySteps* steps)
{
    PAGED_CODE();

    // Starts as zeros, so if the read puts nothing here the count is 0 and the default below
    // applies.
    UCHAR record[kStepRecordBytes] = {};
    ReadDeviceBinary(ctx, keys->Quality, u"StepInfo", record, sizeof(record));
    // A count that is too large is not clamped, as it is for rates: the whole record falls back to
    // one level. Bytes 3 and up keep what was read, but a count of 1 keeps them out of use.
    if (record[0] == 0 || record[0] > QUALITY_MAX_STEPS) {
        record[0] = 1;
        record[1] = 0;
        record[2] = kDefaultStepLevel;
    }
    steps->StepCount = record[0];
    steps->StepIndex = record[1];
    // Whole percents become hundredths, so a stored 75 is held as 7500. Every slot is copied,
    // including those beyond StepCount, so that SaveSteps has a value for each byte of the record.
    for (ULONG k = 0; k < QUALITY_MAX_STEPS; ++k) steps->Levels[k] = record[2 + k] * 100;
    NormaliseSteps(steps);
}

VOID SaveSteps(MinidriverContext* ctx, const SpeedSubkeys* keys, const QualitySteps* steps)
{
    PAGED_CODE();

    UCHAR record[kStepRecordBytes];
    record[0] = static_cast<UCHAR>(steps->StepCount);
    record[1] = static_cast<UCHAR>(steps->StepIndex);
    // Reverses the scaling in LoadSteps: 7500 goes back as 75. A level that is not a multiple of
    // 100 would lose its remainder.
    for (ULONG k = 0; k < QUALITY_MAX_STEPS; ++k)
        record[2 + k] = static_cast<UCHAR>(steps->Levels[k] / 100);
    // The full record is written, not just the index. After a fallback in LoadSteps, this stores
    // the single 100 % level as the new record.
    WriteDeviceBinary(ctx, keys->Quality, u"StepInfo", record, sizeof(record));
}

VOID LoadRates(MinidriverContext* ctx, const SpeedSubkeys* keys, FrameRateDescription* table)
{
    PAGED_CODE();

    for (ULONG i = 0; i < FRAME_RATE_ENTRIES; ++i) {
        FrameRateDescription* entry = &table[i];
        entry->DimenX = static_cast<ULONG>(ReadDeviceDword(ctx, keys->Rates[i], u"DimenX", 0));
        entry->DimenY = static_cast<ULONG>(ReadDeviceDword(ctx, keys->Rates[i], u"DimenY", 0));
        // Declared inside the loop so that each entry starts from zeros and cannot inherit rates
        // from the entry before it.
        UCHAR record[kRateRecordBytes] = {};
        ReadDeviceBinary(ctx, keys->Rates[i], u"FrSetp", record, sizeof(record));
        entry->RateCount = record[0];
        entry->RateIndex = record[1];
        // All slots are filled before NormaliseRates shortens the list, so bytes behind a cut stay
        // in the entry and SaveRates writes them back.
        for (ULONG k = 0; k < FRAME_RATE_MAX_RATES; ++k) entry->Rates[k] = record[2 + k];
        NormaliseRates(entry);
    }
}

VOID SaveRates(MinidriverContext* ctx, const SpeedSubkeys* keys, const FrameRateDescription* table)
{
    PAGED_CODE();

    for (ULONG i = 0; i < FRAME_RATE_ENTRIES; ++i) {
        const FrameRateDescription* entry = &table[i];
        UCHAR record[kRateRecordBytes];
        record[0] = static_cast<UCHAR>(entry->RateCount);
        record[1] = static_cast<UCHAR>(entry->RateIndex);
        for (ULONG k = 0; k < FRAME_RATE_MAX_RATES; ++k)
            record[2 + k] = static_cast<UCHAR>(entry->Rates[k] & 0xFF);
        // DimenX and DimenY are not written. A size that NormaliseRates cleared is therefore
        // cleared only in memory, and the registry keeps its own.
        WriteDeviceBinary(ctx, keys->Rates[i], u"FrSetp", record, sizeof(record));
    }
}

VOID LoadFormats(MinidriverContext* ctx, const SpeedSubkeys* keys, FormatDescription* table)
{
    PAGED_CODE();

    for (ULONG i = 0; i < FORMAT_TABLE_ENTRIES; ++i) {
        FormatDescription* entry = &table[i];
        entry->FormatID =
            static_cast<ULONG>(ReadDeviceDword(ctx, keys->Formats[i], u"FormatID", 0));
        // Stored unclamped here; LoadFormatDescriptions runs NormaliseFormats once the final
        // contents of the tables are settled.
        entry->FormatNum =
            static_cast<ULONG>(ReadDeviceDword(ctx, keys->Formats[i], u"FormatNum", 0));
        UCHAR sizes[kFormatSizeBytes] = {};
        ReadDeviceBinary(ctx, keys->Formats[i], u"FormatSize", sizes, sizeof(sizes));
        for (ULONG j = 0; j < FORMAT_SIZE_SLOTS; ++j) entry->FormatSize[j] = sizes[j];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Quality steps
// ---------------------------------------------------------------------------

VOID LoadQualitySteps(MinidriverContext* Context)
{
    PAGED_CODE();

    // The steps live in the context, so each device has its own selection, unlike the frame-rate
    // tables.
    LoadSteps(Context, &kHighSpeedSubkeys, &Context->HighSpeedSteps);
    LoadSteps(Context, &kFullSpeedSubkeys, &Context->FullSpeedSteps);
}

VOID SaveQualitySteps(MinidriverContext* Context)
{
    PAGED_CODE();

    SaveSteps(Context, &kHighSpeedSubkeys, &Context->HighSpeedSteps);
    SaveSteps(Context, &kFullSpeedSubkeys, &Context->FullSpeedSteps);
}

LONG CurrentQualityLevel(const QualitySteps* Steps)
{
    PAGED_CODE();

    // Covers steps that do not hold a usable count, for example a structure still zeroed before
    // LoadQualitySteps: the result is full quality and Levels is not read.
    if (Steps->StepCount < 1 || Steps->StepCount > QUALITY_MAX_STEPS) return kFullQuality;
    // Applies the rule of NormaliseSteps again without changing the caller's data. With levels
    // 10000, 7500, 5000 and index 1 the result is 7500; with index 3 it is 10000.
    const LONG index =
        Steps->StepIndex >= 0 && Steps->StepIndex < Steps->StepCount ? Steps->StepIndex : 0;
    return Steps->Levels[index];
}

// ---------------------------------------------------------------------------
// Frame rates
// ---------------------------------------------------------------------------

VOID LoadFrameRateDescriptions(MinidriverContext* Context)
{
    PAGED_CODE();

    LoadRates(Context, &kHighSpeedSubkeys, HighSpeedFrameRates);
    LoadRates(Context, &kFullSpeedSubkeys, FullSpeedFrameRates);
}

VOID SaveFrameRateDescriptions(MinidriverContext* Context)
{
    PAGED_CODE();

    // Saves the indices as RecordRunningFrameRate last left them, so the running rate becomes the
    // selection at the next load.
    SaveRates(Context, &kHighSpeedSubkeys, HighSpeedFrameRates);
    SaveRates(Context, &kFullSpeedSubkeys, FullSpeedFrameRates);
}

VOID RecordRunningFrameRate(FrameRateDescription* Table, LONGLONG AvgTimePerFrame)
{
    PAGED_CODE();

    // Zero would divide by zero in the next line, and a negative interval has no rate; both leave
    // the table as it is.
    if (AvgTimePerFrame <= 0) return;
    // Turns the frame interval into whole frames per second, dropping the fraction: 333333 gives
    // 30 and 400000 gives 25. The mask keeps the low byte, the width a rate has in the registry
    // record.
    const LONGLONG running = (kHundredNanosecondsPerSecond / AvgTimePerFrame) & 0xFF;
    // The picture size is not compared, so every usable entry that lists this rate selects it,
    // whatever its dimensions.
    for (ULONG i = 0; i < FRAME_RATE_ENTRIES; ++i) {
        FrameRateDescription* entry = &Table[i];
        if (entry->DimenX == 0 || entry->DimenY == 0 || entry->RateCount == 0) continue;
        const ULONG count =
            entry->RateCount < FRAME_RATE_MAX_RATES ? entry->RateCount : FRAME_RATE_MAX_RATES;
        for (ULONG k = 0; k < count; ++k) {
            // The search goes on after a match, so the last of two equal rates wins. An entry
            // without the rate keeps its old index, and a new index is always below the count.
            if ((entry->Rates[k] & 0xFF) == running) entry->RateIndex = k;
        }
    }
}

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------

VOID AllocateFormatTables(MinidriverContext* Context)
{
    PAGED_CODE();

    const SIZE_T bytes = sizeof(FormatDescription) * FORMAT_TABLE_ENTRIES;
    FormatDescription** tables[2] = {&Context->HighSpeedFormats, &Context->FullSpeedFormats};
    for (FormatDescription** slot : tables) {
        // A table that already exists is kept with its contents, so a repeated call neither leaks
        // nor clears it.
        if (*slot != nullptr) continue;
        *slot = static_cast<FormatDescription*>(
            ExAllocatePoolWithTag(NonPagedPool, bytes, LUMACAP_POOL_TAG));
        // Zeroed so that FormatNum is 0 and the table lists no sizes until LoadFormatDescriptions
        // fills it.
        if (*slot != nullptr) RtlZeroMemory(*slot, bytes);
    }
    // Set even when an allocation failed, so test the table pointer as well as the count before
    // indexing.
    Context->HighSpeedFormatCount = FORMAT_TABLE_ENTRIES;
    Context->FullSpeedFormatCount = FORMAT_TABLE_ENTRIES;
}

VOID FreeFormatTables(MinidriverContext* Context)
{
    PAGED_CODE();

    if (Context->HighSpeedFormats != nullptr)
        ExFreePoolWithTag(Context->HighSpeedFormats, LUMACAP_POOL_TAG);
    if (Context->FullSpeedFormats != nullptr)
        ExFreePoolWithTag(Context->FullSpeedFormats, LUMACAP_POOL_TAG);
    // Cleared so that a second call frees nothing twice and AllocateFormatTables sees empty slots
    // and allocates again.
    Context->HighSpeedFormats = nullptr;
    Context->FullSpeedFormats = nullptr;
    Context->HighSpeedFormatCount = 0;
    Context->FullSpeedFormatCount = 0;
}

VOID LoadFormatDescriptions(MinidriverContext* Context)
{
    PAGED_CODE();

    // Both tables are needed, because the library call below takes the pair; if one is missing,
    // neither is loaded.
    if (Context->HighSpeedFormats == nullptr || Context->FullSpeedFormats == nullptr) return;

    // The registry must be read before the library call, or its entries would overwrite the
    // library's list.
    LoadFormats(Context, &kHighSpeedSubkeys, Context->HighSpeedFormats);
    LoadFormats(Context, &kFullSpeedSubkeys, Context->FullSpeedFormats);

    // With a library context this replaces both tables with the library's
    // own list; without one the registry's entries stay.
    ImgLibGetFormatDefaults(&Context->Library.Device, &Context->Library.Handle,
                            Context->HighSpeedFormats, Context->FullSpeedFormats);

    // Runs last so that the limit on FormatNum holds for whichever source filled the tables,
    // registry or library.
    NormaliseFormats(Context->HighSpeedFormats);
    NormaliseFormats(Context->FullSpeedFormats);
}

// EncodeAVI's file: the new-file layout to the byte, the in-place append,
// the results and their order, the checks before an append writes, write
// failures, and the one-pass batch writer's byte identity.
#include <gtest/gtest.h>

#include <variant>

#include "clipforge/avibatch.h"
#include "clipforge/clipforge.h"
#include "platform/win32/hooks.h"
#include "tests/clipforge/testsupport.h"

namespace {

using namespace cftest;
namespace w32 = platform::win32;

// One expected field of the file: a four-character code, a 32-bit or a
// 16-bit little-endian value.
struct Field {
    size_t at;
    // The alternative held decides how many bytes are compared, so table entries spell out
    // uint32_t{...} or uint16_t{...}. Picking the wrong width would read two bytes too many or too
    // few.
    std::variant<const char*, uint32_t, uint16_t> value;
};

// Mismatches are reported with EXPECT, so one run lists every differing field with its offset.
// Callers assert the file size first, because a file that is too short would make the later
// offsets meaningless.
void ExpectFields(const Bytes& f, const std::vector<Field>& fields)
{
    for (const Field& field : fields) {
        if (auto* s = std::get_if<const char*>(&field.value)) {
            EXPECT_EQ(FourCC(f, field.at), *s) << "at " << field.at;
        } else if (auto* v = std::get_if<uint32_t>(&field.value)) {
            EXPECT_EQ(Le32(f, field.at), *v) << "at " << field.at;
        } else {
            EXPECT_EQ(Le16(f, field.at), std::get<uint16_t>(field.value)) << "at " << field.at;
        }
    }
}

// The header fields of a file whose first frame is `f` bytes, with the
// counters and sizes given.
std::vector<Field> HeaderFields(uint32_t riff, uint32_t frames, uint32_t movi)
{
    using U16 = uint16_t;
    using U32 = uint32_t;
    // The hdrl list starts at 12 and its size is 480, so the next list starts at 12 + 8 + 480 =
    // 500. `frames` lands in three places (48, 84 and 140) that must agree. The strd payload from
    // 220 to 395 is left out of the table and compared separately by the layout test.
    return {
        {0, "RIFF"},        {4, U32{riff}},     {8, "AVI "},       {12, "LIST"},
        {16, U32{480}},     {20, "hdrl"},       {24, "avih"},      {28, U32{56}},
        {32, U32{99455}},   {36, U32{196608}},  {40, U32{0}},      {44, U32{0x10010}},
        {48, U32{frames}},  {52, U32{0}},       {56, U32{2}},      {60, U32{131072}},
        {64, U32{320}},     {68, U32{240}},     {72, U32{73}},     {76, U32{734}},
        {80, U32{0}},       {84, U32{frames}},  {88, "LIST"},      {92, U32{300}},
        {96, "strl"},       {100, "strh"},      {104, U32{56}},    {108, "vids"},
        {112, "MJPG"},      {116, U32{0}},      {120, U16{0}},     {122, U16{0}},
        {124, U32{0}},      {128, U32{73}},     {132, U32{734}},   {136, U32{0}},
        {140, U32{frames}}, {144, U32{131072}}, {148, U32{10000}}, {152, U32{0}},
        {156, U16{0}},      {158, U16{0}},      {160, U16{320}},   {162, U16{240}},
        {164, "strf"},      {168, U32{40}},     {172, U32{40}},    {176, U32{320}},
        {180, U32{240}},    {184, U16{1}},      {186, U16{24}},    {188, "MJPG"},
        {192, U32{230400}}, {196, U32{0}},      {200, U32{0}},     {204, U32{0}},
        {208, U32{0}},      {212, "strd"},      {216, U32{176}},   {396, "LIST"},
        {400, U32{96}},     {404, "strl"},      {408, "strh"},     {412, U32{56}},
        {416, "auds"},      {420, U32{0}},      {424, U32{0}},     {428, U16{0}},
        {430, U16{0}},      {432, U32{0}},      {436, U32{1}},     {440, U32{22050}},
        {444, U32{0}},      {448, U32{0}},      {452, U32{8192}},  {456, U32{10000}},
        {460, U32{512}},    {464, U32{0}},      {468, U32{0}},     {472, "strf"},
        {476, U32{20}},     {480, U16{1}},      {482, U16{1}},     {484, U32{22050}},
        {488, U32{22050}},  {492, U16{1}},      {494, U16{8}},     {496, U16{0}},
        {498, U16{0}},      {500, "LIST"},      {504, U32{movi}},  {508, "movi"},
    };
}

class EncodeAviTest : public WorkFolderTest {
protected:
    // A hand-made picture whose frame is exactly `frameSize` bytes (a
    // multiple of 4, at least 496).
    std::string PictureOfFrameSize(uint32_t frameSize, const std::string& name)
    {
        // A frame is the SOF0 length, the scan and 475 fixed bytes, so the scan takes what is
        // left: 10496 - 17 - 475 = 10004. A size below 492 would wrap around in this unsigned
        // subtraction. A multiple of 4 means no padding is added and the requested size is exact.
        return Put(name, SyntheticJpeg(17, frameSize - 17 - 475));
    }
};

TEST_F(EncodeAviTest, NewFileLayoutIsExact)
{
    const std::string jpeg = PictureOfFrameSize(10496, "a.jpg");
    ASSERT_EQ(EncodeAVI(nullptr, jpeg.c_str(), 1), CLIPFORGE_ADDED);
    const Bytes f = ReadFileBytes(Avi());
    // 512 bytes of headers, an 8-byte chunk header, the 10496-byte frame, an 8-byte idx1 header
    // and one 16-byte entry add up to 11040. This is an ASSERT because the iterator ranges below
    // would run past a shorter file.
    ASSERT_EQ(f.size(), 11040u);
    // The RIFF size leaves out its own 8-byte header: 11040 - 8 = 11032. The movi size counts the
    // "movi" code, the chunk header and the frame: 4 + 8 + 10496 = 10508.
    ExpectFields(f, HeaderFields(11032, 1, 10508));
    EXPECT_EQ(std::string(f.begin() + 220, f.begin() + 237), "ZEB Systems Corp.");
    // The strd payload is 176 bytes long: 17 bytes of text, then 159 spaces that fill it up to the
    // next list at 396.
    EXPECT_EQ(Bytes(f.begin() + 237, f.begin() + 396), Bytes(159, 0x20));
    // The frame's chunk header is at 512 and its data at 520, so idx1 follows at 520 + 10496 =
    // 11016. The entry's offset is 4 because offsets count from the "movi" code at 508, and 512 -
    // 508 = 4.
    ExpectFields(f, {{512, "00dc"},
                     {516, uint32_t{10496}},
                     {11016, "idx1"},
                     {11020, uint32_t{16}},
                     {11024, "00dc"},
                     {11028, uint32_t{0x10}},
                     {11032, uint32_t{4}},
                     {11036, uint32_t{10496}}});
    // Any first frame: only F and the fields derived from it change.
    const std::string other = PictureOfFrameSize(600, "b.jpg");
    ASSERT_EQ(EncodeAVI(nullptr, other.c_str(), 1), CLIPFORGE_ADDED);
    const Bytes g = ReadFileBytes(Avi());
    // Everything around a single frame takes 544 bytes: 520 before its data and 24 for the index.
    // RIFF size and movi size are then 600 + 536 and 600 + 12.
    ASSERT_EQ(g.size(), 600u + 544);
    ExpectFields(g, HeaderFields(600 + 536, 1, 612));
    // The bytes from "hdrl" up to the movi list are the same for a 10496-byte and a 600-byte
    // frame, so no header field there depends on the frame's size.
    EXPECT_TRUE(std::equal(f.begin() + 20, f.begin() + 500, g.begin() + 20));
}

TEST_F(EncodeAviTest, AppendingGrowsTheFileInPlace)
{
    ASSERT_EQ(EncodeAVI(nullptr, PictureOfFrameSize(10496, "a.jpg").c_str(), 1), CLIPFORGE_ADDED);
    // This copy is taken before the append, which changes the same file, so the first frame can be
    // compared afterwards.
    const Bytes one = ReadFileBytes(Avi());
    ASSERT_EQ(EncodeAVI(nullptr, PictureOfFrameSize(8000, "b.jpg").c_str(), 0), CLIPFORGE_ADDED);
    const Bytes f = ReadFileBytes(Avi());
    // The new chunk starts at 11016, where the old index was, and ends at 11024 + 8000 = 19024.
    // The rewritten index takes 8 + 2 * 16 = 40 bytes, which gives 19064.
    ASSERT_EQ(f.size(), 19064u);
    ExpectFields(f, HeaderFields(19056, 2, 18516));
    // The second entry's offset again counts from 508: 11016 - 508 = 10508. The first entry keeps
    // its offset of 4, since appending moves no earlier frame.
    ExpectFields(f, {{11016, "00dc"},
                     {11020, uint32_t{8000}},
                     {19024, "idx1"},
                     {19028, uint32_t{32}},
                     {19032, "00dc"},
                     {19036, uint32_t{0x10}},
                     {19040, uint32_t{4}},
                     {19044, uint32_t{10496}},
                     {19048, "00dc"},
                     {19052, uint32_t{0x10}},
                     {19056, uint32_t{10508}},
                     {19060, uint32_t{8000}}});
    // The first frame and everything before it but the counters are untouched.
    EXPECT_TRUE(std::equal(one.begin() + 512, one.begin() + 11016, f.begin() + 512));
    const AviView avi = ReadAvi(Avi());
    ASSERT_EQ(avi.index.size(), 2u);
    EXPECT_EQ(FrameBytes(avi, 1).size(), 8000u);
}

TEST_F(EncodeAviTest, PaddingOfAnAppendedFrameIsZeroWhereTheOldIndexWas)
{
    // 40 frames make an index of 648 bytes. A frame of 497 bytes (3 bytes of
    // padding) appended after them ends inside it, where its padding falls
    // on the "00dc" code of an old entry.
    const std::string first = PictureOfFrameSize(496, "a.jpg");
    // The first call creates the file and the other 39 append to it, so the last index holds all
    // 40 entries (8 + 40 * 16 = 648 bytes).
    ASSERT_EQ(EncodeAVI(nullptr, first.c_str(), 1), CLIPFORGE_ADDED);
    for (int i = 1; i < 40; ++i) ASSERT_EQ(EncodeAVI(nullptr, first.c_str(), 0), CLIPFORGE_ADDED);
    const std::string oddPath = Put("odd.jpg", SyntheticJpeg(17, 5));  // 17 + 5 + 475
    // Counted from the start of the old index, the frame's data runs from 8 to 504 and its padding
    // from 505 to 507. Old entry 31 starts at 8 + 31 * 16 = 504, so padding that was skipped
    // rather than written would still hold the last three letters of its code.
    ASSERT_EQ(EncodeAVI(nullptr, oddPath.c_str(), 0), CLIPFORGE_ADDED);
    const AviView avi = ReadAvi(Avi());
    ASSERT_EQ(avi.index.size(), 41u);
    const Bytes last = FrameBytes(avi, 40);
    // 497 bytes round up to 500. The EOI marker ends at 496, and the three bytes after it are the
    // padding.
    ASSERT_EQ(last.size(), 500u);
    EXPECT_EQ(last[495], 0xFF);
    EXPECT_EQ(last[496], 0xD9);
    EXPECT_EQ(Bytes(last.begin() + 497, last.end()), Bytes(3, 0));
}

TEST_F(EncodeAviTest, AnAviThatCannotBeOpenedShowsTheMessageBoxFirst)
{
    int owner = 0;
    // One capture spans all three calls below, so the number of recorded boxes grows from 1 to 3.
    w32::ScopedMessageBoxCapture boxes;
    // No AVI file and no JPEG file either: the AVI file is looked at first.
    EXPECT_EQ(EncodeAVI(&owner, (Dir() / "missing.jpg").c_str(), 0), CLIPFORGE_ADDED);
    // The result is CLIPFORGE_ADDED even though no frame was stored, so the box is what tells this
    // case apart from a real success.
    ASSERT_EQ(boxes.Calls().size(), 1u);
    EXPECT_EQ(boxes.Calls()[0].owner, &owner);
    EXPECT_EQ(boxes.Calls()[0].caption, "Show Value");
    EXPECT_EQ(boxes.Calls()[0].text, "Can not open file!!  0(Hex= 0)");
    EXPECT_EQ(boxes.Calls()[0].type, MB_OK);
    // A failed append must not leave a new, empty AVI file behind.
    EXPECT_FALSE(fs::exists(Avi()));

    // A file that cannot be created shows the same box.
    fs::create_directory(Avi());
    // A directory now has the AVI file's name, so opening it fails both for creating (first = 1)
    // and for appending (first = 0).
    EXPECT_EQ(EncodeAVI(&owner, PictureOfFrameSize(496, "a.jpg").c_str(), 1), CLIPFORGE_ADDED);
    EXPECT_EQ(boxes.Calls().size(), 2u);
    EXPECT_EQ(EncodeAVI(&owner, PictureOfFrameSize(496, "a.jpg").c_str(), 0), CLIPFORGE_ADDED);
    EXPECT_EQ(boxes.Calls().size(), 3u);
    EXPECT_EQ(w32::OpenHandleCount(), 0u);
}

TEST_F(EncodeAviTest, AppendChecksEverythingBeforeWritingAnything)
{
    const std::string a = PictureOfFrameSize(600, "a.jpg");
    const std::string b = PictureOfFrameSize(700, "b.jpg");
    ASSERT_EQ(EncodeAVI(nullptr, a.c_str(), 1), CLIPFORGE_ADDED);
    ASSERT_EQ(EncodeAVI(nullptr, b.c_str(), 0), CLIPFORGE_ADDED);
    const Bytes good = ReadFileBytes(Avi());
    // The movi size counts from the "movi" code at 508, so adding it to 500 + 8 gives the position
    // of idx1.
    const size_t idx = 500 + 8 + Le32(good, 504);  // 1,816
    ASSERT_EQ(FourCC(good, idx), "idx1");

    // Each helper patches its own copy of `good` and leaves its length alone, so a case differs
    // from a valid file only in the bytes named.
    auto with = [&good](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes f = good;
        std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
        return f;
    };
    // The value is stored low byte first, as the file's other sizes are: 31 becomes 1F 00 00 00.
    auto u32 = [&good](size_t at, uint32_t v) {
        Bytes f = good;
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return f;
    };
    // Each case breaks one rule of a valid two-frame file. An hdrl size of 484 points at 504
    // instead of 500. An index size of 48 is a multiple of 16, but three entries do not fit where
    // the file has two. Appending the 600-byte frame adds 8 + 600 + 16 = 624 to the RIFF size,
    // which takes 0xFFFFFF00 past 32 bits.
    struct Case {
        const char* name;
        Bytes file;
        bool headerCase;  // decided before the JPEG is looked at
    } cases[] = {
        {"not RIFF", with(0, {'R', 'I', 'F', 'X'}), true},
        {"RIFF of another form", with(8, {'W', 'A', 'V', 'E'}), true},
        {"shorter than the hdrl header", Bytes(good.begin(), good.begin() + 20), true},
        {"hdrl size pointing past movi", u32(16, 484), true},
        {"hdrl size pointing past the end", u32(16, 0x7FFFFFF0), true},
        {"movi list of another type", with(508, {'r', 'e', 'c', ' '}), true},
        {"movi size not reaching idx1", u32(504, Le32(good, 504) - 8), false},
        {"movi size past the end", u32(504, 0xFFFFFF00u), false},
        {"index with another code", with(idx, {'i', 'd', 'x', '2'}), false},
        {"index size not a multiple of 16", u32(idx + 4, 31), false},
        {"empty index", u32(idx + 4, 0), false},
        {"index size past the end", u32(idx + 4, 48), false},
        {"file cut inside the index", Bytes(good.begin(), good.end() - 1), false},
        {"RIFF size that would overflow", u32(4, 0xFFFFFF00u), false},
    };
    const std::string missing = (Dir() / "missing.jpg").string();
    for (const Case& c : cases) {
        WriteFileBytes(Avi(), c.file);
        // Counting calls catches a write that puts back the same bytes, which the file comparison
        // alone would miss.
        const uint64_t writes = w32::WriteCallCount();
        EXPECT_EQ(EncodeAVI(nullptr, a.c_str(), 0), CLIPFORGE_AVI_UNREADABLE) << c.name;
        EXPECT_EQ(w32::WriteCallCount(), writes) << c.name << ": wrote before checking";
        EXPECT_EQ(ReadFileBytes(Avi()), c.file) << c.name;
        // Header checks come before the JPEG, index checks after it.
        EXPECT_EQ(EncodeAVI(nullptr, missing.c_str(), 0),
                  c.headerCase ? CLIPFORGE_AVI_UNREADABLE : CLIPFORGE_JPEG_NOT_OPENED)
            << c.name;
    }
    EXPECT_EQ(w32::OpenHandleCount(), 0u);
    // The untouched file still takes frames.
    WriteFileBytes(Avi(), good);
    // The same AVI and JPEG succeed once the damage is gone, so the refusals above came from the
    // patched bytes.
    EXPECT_EQ(EncodeAVI(nullptr, a.c_str(), 0), CLIPFORGE_ADDED);
    EXPECT_EQ(ReadAvi(Avi()).index.size(), 3u);
}

TEST_F(EncodeAviTest, FailedWritesAreNotReportedAsSuccess)
{
    const std::string a = PictureOfFrameSize(600, "a.jpg");
    const std::string b = PictureOfFrameSize(704, "b.jpg");
    // Learn how many writes a create and an append make, then fail each in turn.
    uint64_t start = w32::WriteCallCount();
    ASSERT_EQ(EncodeAVI(nullptr, a.c_str(), 1), CLIPFORGE_ADDED);
    const uint64_t createWrites = w32::WriteCallCount() - start;
    const Bytes one = ReadFileBytes(Avi());
    start = w32::WriteCallCount();
    ASSERT_EQ(EncodeAVI(nullptr, b.c_str(), 0), CLIPFORGE_ADDED);
    const uint64_t appendWrites = w32::WriteCallCount() - start;
    // These lower bounds keep the loops below from passing without testing anything if the write
    // counter stood still.
    ASSERT_GE(createWrites, 3u);
    ASSERT_GE(appendWrites, 8u);

    // Both kinds of fault must give the same result at every position, from the first write to the
    // last. `k` counts from zero, so the counts measured above are the loop limits.
    for (auto kind : {w32::WriteFaultKind::kFail, w32::WriteFaultKind::kShort}) {
        for (uint64_t k = 0; k < createWrites; ++k) {
            w32::ScopedWriteFault fault(k, kind);
            EXPECT_EQ(EncodeAVI(nullptr, a.c_str(), 1), CLIPFORGE_WRITE_FAILED) << "write " << k;
        }
        for (uint64_t k = 0; k < appendWrites; ++k) {
            // A failed append may leave the file half changed, so each round starts again from the
            // one-frame file. It is restored before the fault is set up.
            WriteFileBytes(Avi(), one);
            w32::ScopedWriteFault fault(k, kind);
            EXPECT_EQ(EncodeAVI(nullptr, b.c_str(), 0), CLIPFORGE_WRITE_FAILED) << "write " << k;
        }
    }
    EXPECT_EQ(w32::OpenHandleCount(), 0u);
}

TEST_F(EncodeAviTest, OnePassBatchLeavesTheSameBytesAsOneCallPerPicture)
{
    // The missing file comes once before any success and once between two good pictures, so a
    // refusal is tested in both states. p3 makes a frame of 17 + 1003 + 475 = 1495 bytes and needs
    // one byte of padding; p5 makes 11 + 2 + 475 = 488 and needs none.
    const std::vector<std::string> inputs = {
        (Dir() / "missing.jpg").string(),
        Put("bad.jpg", MakeJpeg({.progressive = true})),
        Put("p1.jpg", MakeJpeg({.width = 40, .height = 30})),
        Put("p2.jpg", MakeJpeg({.width = 17, .height = 9, .components = 1})),
        Put("p3.jpg", SyntheticJpeg(17, 1003)),
        (Dir() / "missing.jpg").string(),
        Put("p4.jpg", MakeJpeg({.width = 64, .height = 64, .noise = true})),
        Put("p5.jpg", SyntheticJpeg(11, 2)),
    };
    // Create: one call per picture, `first` set until a frame was added.
    bool started = false;
    std::vector<int32_t> results;
    for (const auto& in : inputs) {
        // `first` must stay 1 through the leading refusals: an append with no AVI file yet shows a
        // message box and still returns CLIPFORGE_ADDED. After the first success it must be 0, or
        // each picture would start the file again.
        const int32_t r = EncodeAVI(nullptr, in.c_str(), started ? 0 : 1);
        results.push_back(r);
        if (r == CLIPFORGE_ADDED) started = true;
    }
    // 0 is a JPEG that could not be opened, 2 one that is not baseline and 1 an added frame, so
    // five of the eight inputs are stored.
    EXPECT_EQ(results, (std::vector<int32_t>{0, 2, 1, 1, 1, 0, 1, 1}));
    const Bytes byCalls = ReadFileBytes(Avi());

    clipforge::AviBatch batch;
    batch.BeginCreate((Dir() / "batch.avi").string());
    std::vector<clipforge::FrameOutcome> outcomes;
    for (const auto& in : inputs) outcomes.push_back(batch.Add(in.c_str()));
    // Finish must come before the comparison, because frames may still be buffered and the
    // counters and index are written there. kAdded is its success value.
    EXPECT_EQ(batch.Finish(), clipforge::FrameOutcome::kAdded);
    EXPECT_EQ(batch.FramesAdded(), 5u);
    EXPECT_EQ(outcomes[0], clipforge::FrameOutcome::kJpegNotOpened);
    EXPECT_EQ(outcomes[1], clipforge::FrameOutcome::kNotBaseline);
    EXPECT_EQ(ReadFileBytes(Dir() / "batch.avi"), byCalls);

    // Append: the same pictures again to both files.
    for (const auto& in : inputs) EncodeAVI(nullptr, in.c_str(), 0);
    clipforge::AviBatch more;
    ASSERT_EQ(more.BeginAppend((Dir() / "batch.avi").string()), clipforge::FrameOutcome::kAdded);
    for (const auto& in : inputs) more.Add(in.c_str());
    EXPECT_EQ(more.Finish(), clipforge::FrameOutcome::kAdded);
    // FramesAdded counts this batch's frames only: 5, although the file now holds 10.
    EXPECT_EQ(more.FramesAdded(), 5u);
    EXPECT_EQ(ReadFileBytes(Dir() / "batch.avi"), ReadFileBytes(Avi()));
    EXPECT_EQ(ReadAvi(Avi()).index.size(), 10u);

    // A batch that adds nothing leaves no file.
    clipforge::AviBatch none;
    none.BeginCreate((Dir() / "none.avi").string());
    EXPECT_EQ(none.Add(inputs[0].c_str()), clipforge::FrameOutcome::kJpegNotOpened);
    // Having nothing to write is not an error: Finish still returns kAdded after the only Add was
    // refused.
    EXPECT_EQ(none.Finish(), clipforge::FrameOutcome::kAdded);
    EXPECT_FALSE(fs::exists(Dir() / "none.avi"));
}

TEST_F(EncodeAviTest, BatchReportsDamagedFilesAndFailedWrites)
{
    const std::string a = PictureOfFrameSize(600, "a.jpg");
    WriteFileBytes(Avi(), Bytes(100, 0x41));
    clipforge::AviBatch damaged;
    EXPECT_EQ(damaged.BeginAppend(Avi().string()), clipforge::FrameOutcome::kAviUnreadable);
    // Once BeginAppend has failed, Add repeats that result even for a good picture, and the
    // damaged file keeps its bytes.
    EXPECT_EQ(damaged.Add(a.c_str()), clipforge::FrameOutcome::kAviUnreadable);
    EXPECT_EQ(ReadFileBytes(Avi()), Bytes(100, 0x41));

    // Frames are written in pieces of a few MiB: a failed write shows at
    // the Add that wrote, every later call fails too.
    const std::string big =
        Put("big.jpg", MakeJpeg({.width = 640, .height = 480, .fixedTables = true, .noise = true}));
    clipforge::AviBatch failing;
    failing.BeginCreate((Dir() / "f.avi").string());
    {
        w32::ScopedWriteFault fault(0);
        int adds = 0;
        clipforge::FrameOutcome o = clipforge::FrameOutcome::kAdded;
        // The limit of 100 ends the loop if no write ever happens, and the check after it then
        // fails. These noisy pictures are over 256 KiB each, so 100 of them are far more than a
        // few MiB of buffer.
        while (o == clipforge::FrameOutcome::kAdded && adds < 100) {
            o = failing.Add(big.c_str());
            ++adds;
        }
        EXPECT_EQ(o, clipforge::FrameOutcome::kWriteFailed);
        EXPECT_GT(adds, 1) << "the first frames are only buffered";
    }
    // The fault ended with the block above, so this failure comes from what the batch remembers
    // and not from another failing write.
    EXPECT_EQ(failing.Add(a.c_str()), clipforge::FrameOutcome::kWriteFailed);
    EXPECT_EQ(failing.Finish(), clipforge::FrameOutcome::kWriteFailed);

    // A failure in any write Finish makes (frames, header, counters, index).
    for (uint64_t k = 0; k < 9; ++k) {
        clipforge::AviBatch failingAtTheEnd;
        failingAtTheEnd.BeginCreate((Dir() / "g.avi").string());
        EXPECT_EQ(failingAtTheEnd.Add(a.c_str()), clipforge::FrameOutcome::kAdded);
        EXPECT_EQ(failingAtTheEnd.Add(a.c_str()), clipforge::FrameOutcome::kAdded);
        // The fault is set up after both Adds, whose small frames stay buffered, so write 0 is the
        // first one Finish makes. A `k` beyond Finish's last write would never fail and would
        // break the check below, so the loop limit depends on Finish making at least nine writes.
        w32::ScopedWriteFault fault(k);
        EXPECT_EQ(failingAtTheEnd.Finish(), clipforge::FrameOutcome::kWriteFailed) << "write " << k;
    }
}

}  // namespace

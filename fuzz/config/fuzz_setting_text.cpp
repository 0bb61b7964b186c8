// Fuzzes the setting text: the section index over arbitrary bytes, every
// command line of every section through the tokeniser and the command table,
// and ApplySection over the indexed text. Register names resolve through a
// small SensorSetting key; the device is gone, so register operations fail
// at once without a request (and end a section, as they must).
//
// Checked: index entries lie inside the text, names and tokens end within
// their slots, the cursor always moves forward, and a section copy is never
// read or written out of bounds (AddressSanitizer).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "driver/config/registry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/registry/registry.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;  // real setting texts are a few KiB
constexpr LONG kMaxSections = 4096;

const char16_t kDriverKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\Fuzz\\0000";

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

bool Terminated(const CHAR* slot)
{
    return std::memchr(slot, 0, SETTING_SLOT_BYTES) != nullptr;
}

struct Setup {
    DEVICE_OBJECT device{};
    MinidriverContext* ctx = nullptr;

    Setup()
    {
        // "D" waits up to 255 ms of clock time per line.
        platform::clock::SetSpeed(1e6);
        platform::registry::Clear();
        platform::registry::SetDeviceKey(&device, kDriverKey);
        platform::registry::LoadRegText(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\Fuzz\\0000\\SensorSetting]\r\n"
            "\"REG\"=dword:00008000\r\n\"A\"=hex:01\r\n\"GAIN_R\"=dword:00008014\r\n");
        void* memory = ::operator new (sizeof(MinidriverContext), std::align_val_t{16});
        std::memset(memory, 0, sizeof(MinidriverContext));
        ctx = static_cast<MinidriverContext*>(memory);
        ctx->LowerDevice = &device;
        ctx->DeviceGone = 1;
    }
};

}  // namespace

// Every register name lookup and section copy allocates (and frees) pool
// blocks, and the pool stand-in's record of freed blocks grows and shrinks in
// steps, so nearly every run would set off a process-wide leak scan. Leaks of
// the code under test are pool blocks, and each run checks those itself; the
// malloc leak scan is switched off unless asked for.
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

    // The loaded text is followed by one zero byte, as the loader leaves it.
    std::vector<CHAR> text(size + 1, 0);
    std::memcpy(text.data(), data, size);
    const ULONG length = static_cast<ULONG>(size);

    const LONG count = IndexSettingSections(text.data(), length, nullptr, 0);
    Check(count >= 0 && static_cast<size_t>(count) <= size / 2 + 1);
    if (count > kMaxSections) return 0;
    std::vector<SectionEntry> sections(static_cast<size_t>(count) + 1);
    Check(IndexSettingSections(text.data(), length, sections.data(), count) == count);

    for (LONG i = 0; i < count; ++i) {
        const SectionEntry& s = sections[i];
        Check(Terminated(s.Name));
        Check(s.Body >= text.data() && s.Body <= text.data() + length);
        Check(s.Length <= static_cast<ULONG>(text.data() + length - s.Body));

        // Exactly the body, so a read past it is caught.
        std::vector<CHAR> body(s.Body, s.Body + s.Length);
        SettingCursor cursor = {.Next = body.data(), .End = body.data() + body.size()};
        SettingLine line;
        size_t lines = 0;
        const CHAR* before = cursor.Next;
        while (ReadSettingLine(&cursor, &line)) {
            Check(cursor.Next > before && cursor.Next <= cursor.End);
            before = cursor.Next;
            Check(line.OperandCount <= SETTING_MAX_OPERANDS);
            Check(Terminated(line.Keyword));
            for (const CHAR* slot : line.Operands) Check(Terminated(slot));
            ExecuteSettingLine(setup.ctx, &line);
            Check(++lines <= s.Length);
        }
    }

    // The same text through ApplySection, on its private copy.
    CameraSettingFiles.Text = text.data();
    CameraSettingFiles.TextSize = length;
    CameraSettingFiles.Sections = sections.data();
    CameraSettingFiles.SectionCount = count;
    for (LONG i = 0; i < count && i < 8; ++i) {
        const NTSTATUS status = ApplySection(setup.ctx, sections[i].Name);
        Check(NT_SUCCESS(status) || status == STATUS_DEVICE_NOT_CONNECTED);
    }
    std::memset(&CameraSettingFiles, 0, sizeof(CameraSettingFiles));
    Check(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    return 0;
}

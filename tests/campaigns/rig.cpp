// The per-run rig of the campaigns (see rig.h).
#include "tests/campaigns/rig.h"

namespace campaigns {

// ---------------------------------------------------------------------------
// Accounting
// ---------------------------------------------------------------------------

class RunScope::Listener : public ::testing::EmptyTestEventListener {
public:
    explicit Listener(RunScope* scope) : scope_(scope) {}
    // Turns a failed gtest assertion made anywhere during the run into a failure of the record.
    // The path is cut to its last part; without a slash, npos + 1 is 0 and the whole name stays.
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed()) return;
        ++scope_->record->failures;
        std::string where = result.file_name() ? result.file_name() : "?";
        where = where.substr(where.find_last_of('/') + 1);
        scope_->Note(where + ":" + std::to_string(result.line_number()) + ": " + result.message());
    }

private:
    RunScope* scope_;
};

// Takes over gtest's reporting and the verifier's violation handler until the destructor gives
// them back. The generator starts from the record's seed, so the same draws in the same order
// repeat a run; an added draw shifts all later ones.
RunScope::RunScope(RunRecord* r, double speed)
    : record(r), rng(r->seed), listener_(new Listener(this)), speed_(speed)
{
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    // gtest owns the listener from here on; the destructor must Release it before deleting it.
    listeners.Append(listener_);
    previous_ =
        platform::verifier::SetViolationHandler([this](const platform::verifier::Violation& v) {
            // Leak reports are counted from the removal and unload figures.
            if (v.rule == "pool-leak") return;
            ++record->violations;
            Note("verifier: " + v.rule + " in " + v.caller + ": " + v.detail);
        });
}

// The handler captures `this`, so the previous one has to be back before the scope is gone.
RunScope::~RunScope()
{
    platform::verifier::SetViolationHandler(previous_);
    delete ::testing::UnitTest::GetInstance()->listeners().Release(listener_);
}

// Keeps the first note only, since later ones are often consequences of it. The lock covers both
// the test and the write; text longer than the field is cut off.
void RunScope::Note(const std::string& what)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (record->note[0] != 0) return;
    std::snprintf(record->note, sizeof record->note, "%s", what.c_str());
}

bool RunScope::Check(bool ok, const std::string& what)
{
    if (ok) return true;
    ++record->failures;
    Note(what);
    return false;
}

// Call it after the stack and the installation are destroyed: it reads the figures of the last
// removal and the last unload.
void RunScope::CountLeaks()
{
    const uint64_t leaks = host::CameraDevice::LastRemovalLeaks() + host::Driver::LastUnloadLeaks();
    record->leaks += leaks;
    if (leaks != 0) Note(std::to_string(leaks) + " pool block(s) left at removal or unload");
}

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------

emulator::CameraOptions DrawCamera(RunScope& scope)
{
    // Draw includes both bounds, so 0 to 3 gives full speed in one run of four.
    emulator::CameraOptions options = drivertest::CameraAt(
        Draw(scope.rng, 0, 3) == 0 ? usbsim::BusSpeed::Full : usbsim::BusSpeed::High);
    options.noiseSeed = uint32_t(scope.record->seed);
    return options;
}

const host::DataRange* DrawRange(DriverStack& stack, std::mt19937_64& rng)
{
    static const struct {
        const char* subtype;
        LONG width, height;
    } kChoices[] = {{"I420", 320, 240},
                    {"I420", 640, 480},
                    {"YUY2", 640, 480},
                    {"RGB24", 320, 240},
                    {"I420", 176, 144}};
    const auto& c = kChoices[Draw(rng, 0, std::size(kChoices) - 1)];
    const host::DataRange* r = stack.Range(c.subtype, c.width, c.height);
    // A camera without the drawn format falls back to I420 320x240; the result is null if that is
    // missing too.
    return r != nullptr ? r : stack.Range("I420", 320, 240);
}

uint64_t VideoPipeAborts(const std::vector<emulator::TraceEntry>& trace)
{
    uint64_t n = 0;
    for (const emulator::TraceEntry& e : trace) {
        if (e.kind == emulator::TraceEntry::Kind::PipeAbort && e.value == emulator::kVideoEndpoint)
            ++n;
    }
    return n;
}

// `limit` bounds each wait, not the whole call. Failed or empty frames go to `other` and leave
// `last` alone, so a gap spans them: good pictures at 0 and 100 ms with a failed one at 40 ms make
// a gap of 100 ms.
Taken TakePictures(DriverStack& stack, uint64_t count, Ticks limit)
{
    Taken t;
    Ticks last = platform::clock::Now();
    while (t.good < count) {
        host::Frame f;
        const NTSTATUS s = stack.pin->NextFrame(&f, limit);
        const Ticks now = platform::clock::Now();
        if (s != STATUS_SUCCESS) {
            t.stopped = true;
            // The wait that ended without a frame counts as a gap too.
            t.longestGap = std::max(t.longestGap, now - last);
            break;
        }
        if (f.status == STATUS_SUCCESS && !f.data.empty()) {
            ++t.good;
            t.longestGap = std::max(t.longestGap, now - last);
            last = now;
        } else {
            ++t.other;
        }
        stack.pin->Recycle(std::move(f));
    }
    return t;
}

void AccountFrames(RunRecord* r, uint64_t sent, uint64_t delivered, uint64_t hit, uint64_t edge)
{
    r->framesSent += sent;
    r->framesDelivered += delivered;
    // Guards the unsigned subtraction when more frames arrive than were sent. With 100 sent, 95
    // delivered, hit 3 and edge 1, 5 are lost and 4 of them explained.
    const uint64_t lost = sent > delivered ? sent - delivered : 0;
    r->framesLost += lost;
    r->framesExplained += std::min(lost, hit + edge);
}

bool WaitForRemoval(DriverStack& stack, Ticks limit)
{
    const Ticks end = platform::clock::Now() + limit;
    // The connection is tested before the deadline, so a port already disconnected gives true even
    // with a limit of 0.
    while (stack.device->Port().Connected()) {
        if (platform::clock::Now() > end) return false;
        platform::clock::SleepFor(kTicksPerMillisecond);
    }
    return true;
}

void EndAfterRemoval(RunScope& scope, DriverStack& stack)
{
    scope.Check(stack.device->SurpriseRemove() == STATUS_SUCCESS, "surprise removal refused");
    if (stack.pin == nullptr) return;
    // Whatever was outstanding comes back, then nothing more.
    NTSTATUS status = STATUS_SUCCESS;
    // The cap of 64 reads keeps a pin that goes on returning frames from looping forever; status
    // is then still success and the check below fails.
    for (int i = 0; i < 64 && status == STATUS_SUCCESS; ++i) {
        host::Frame f;
        status = stack.pin->NextFrame(&f, 10 * kTicksPerSecond);
    }
    if (!scope.Check(status == STATUS_NO_MORE_ENTRIES,
                     "reads still outstanding 10 s after the removal (status " +
                         std::to_string(status) + ")")) {
        // Such a run counts both as a failure, through Check, and as hung.
        ++scope.record->hung;
    }
    stack.pin->Close();
    stack.pin.reset();
}

}  // namespace campaigns

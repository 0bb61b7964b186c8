// I/O verification: the per-IRP records behind the rules on what dispatch
// routines return, IRPs freed while a driver holds them, and the PnP and
// power IRP rules.
//
// One mutex guards every record; it is never held while driver code runs
// and no report is made with it held.
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;

namespace {

struct LocationState {
    bool held = false;       // sent by IoCallDriver, not yet completed back
    bool startNext = false;  // PoStartNextPowerIrp called while here
    UCHAR major = 0;
    UCHAR minor = 0;
    PDEVICE_OBJECT device = nullptr;
};

// One IoCallDriver, from the call until both its dispatch routine has
// returned and the completion walk has passed its location.
struct Call {
    uint64_t id = 0;
    PIO_STACK_LOCATION location = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PDRIVER_DISPATCH dispatch = nullptr;
    bool marked = false;     // IoMarkIrpPending at this location
    bool completed = false;  // the walk passed the location
    bool returned = false;   // the dispatch routine returned STATUS_PENDING
    NTSTATUS completedStatus = 0;
};

struct IrpRecord {
    std::vector<LocationState> locations;  // indexed by CurrentLocation (1..StackCount)
    std::vector<Call> calls;
    bool power = false;  // was sent as IRP_MJ_POWER
};

// Addresses of freed power IRPs, so that completing one again is reported
// without touching the freed memory. Forgotten when the address is reused
// for an IRP, or after enough newer ones.
constexpr size_t kFreedPowerMemory = 4096;

struct Tracking {
    std::mutex mutex;  // guards every field below
    std::unordered_map<PIRP, IrpRecord> irps;
    std::unordered_set<PIRP> freedPower;
    std::deque<PIRP> freedPowerOrder;
    uint64_t nextCall = 0;
};

Tracking& TheTracking()
{
    static Tracking* tracking = new Tracking;  // outlives static destructors
    return *tracking;
}

void ResetLocked(IrpRecord& record, PIRP irp)
{
    record.locations.assign(static_cast<size_t>(static_cast<UCHAR>(irp->StackCount)) + 2, {});
    record.calls.clear();
    record.power = false;
}

IrpRecord& RecordLocked(Tracking& t, PIRP irp)
{
    auto it = t.irps.find(irp);
    if (it != t.irps.end()) return it->second;
    IrpRecord& record = t.irps[irp];
    ResetLocked(record, irp);
    return record;
}

LocationState* LocationLocked(IrpRecord& record, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= record.locations.size()) return nullptr;
    return &record.locations[static_cast<size_t>(index)];
}

bool MustSucceed(UCHAR minor)
{
    return minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL ||
           minor == IRP_MN_CANCEL_REMOVE_DEVICE || minor == IRP_MN_CANCEL_STOP_DEVICE;
}

std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// "dispatch routine of <driver name> (<symbol>)": the driver that broke the rule.
std::string DispatchName(const Call& call)
{
    std::string name = "dispatch routine";
    ObjectKind kind;
    if (call.device != nullptr && LookupObject(call.device, &kind) && kind == ObjectKind::Device &&
        call.device->DriverObject != nullptr &&
        call.device->DriverObject->DriverName.Buffer != nullptr) {
        const UNICODE_STRING& driver = call.device->DriverObject->DriverName;
        name += " of ";
        for (USHORT i = 0; i < driver.Length / sizeof(WCHAR); ++i) {
            WCHAR c = driver.Buffer[i];
            name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(call.dispatch), &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        name += std::string(" (") + (status == 0 && demangled ? demangled : info.dli_sname) + ")";
        std::free(demangled);
    }
    return name;
}

// The verdict on a call whose dispatch routine returned `status` after (or
// before) the walk passed its location.
IoReport Judge(const Call& call, NTSTATUS status)
{
    if (status == STATUS_PENDING) {
        if (call.marked) return {};
        return {"irp-pending-not-marked", DispatchName(call),
                "the dispatch routine returned STATUS_PENDING without IoMarkIrpPending (the IRP "
                "completed with SL_PENDING_RETURNED clear at its location)"};
    }
    if (call.marked) {
        return {"irp-marked-pending-not-returned", DispatchName(call),
                "the IRP was marked pending but the dispatch routine returned " + Hex(status) +
                    " instead of STATUS_PENDING"};
    }
    if (!call.completed) {
        return {"irp-not-completed-or-pending", DispatchName(call),
                "the dispatch routine returned " + Hex(status) +
                    " while the IRP was neither completed nor marked pending"};
    }
    if (status != call.completedStatus) {
        return {"irp-status-mismatch", DispatchName(call),
                "the dispatch routine returned " + Hex(status) +
                    " but the IRP was completed with IoStatus.Status " + Hex(call.completedStatus)};
    }
    return {};
}

}  // namespace

namespace platform::kernel::detail {

void TrackIrpInitialized(PIRP irp)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    ResetLocked(t.irps[irp], irp);
    if (t.freedPower.erase(irp) != 0) {
        t.freedPowerOrder.erase(std::find(t.freedPowerOrder.begin(), t.freedPowerOrder.end(), irp));
    }
}

IoReport TrackIrpFree(PIRP irp)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    if (irp->CancelRoutine != nullptr) {
        return {"irp-freed-cancellable", "",
                "freeing an IRP whose cancel routine is still set (it is queued somewhere and "
                "IoCancelIrp would call into freed memory); the free was refused"};
    }
    auto it = t.irps.find(irp);
    if (it == t.irps.end()) return {};
    for (size_t i = 0; i < it->second.locations.size(); ++i) {
        const LocationState& l = it->second.locations[i];
        if (l.held) {
            return {"irp-freed-outstanding", "",
                    "freeing an IRP that stack location " + std::to_string(i) +
                        " (major function " + std::to_string(l.major) +
                        ") still holds: it was sent and not completed back; the free was refused"};
        }
    }
    bool power = it->second.power;
    t.irps.erase(it);
    if (power && t.freedPower.insert(irp).second) {
        t.freedPowerOrder.push_back(irp);
        if (t.freedPowerOrder.size() > kFreedPowerMemory) {
            t.freedPower.erase(t.freedPowerOrder.front());
            t.freedPowerOrder.pop_front();
        }
    }
    return {};
}

uint64_t TrackCallStarting(PIRP irp, PDEVICE_OBJECT device, PDRIVER_DISPATCH dispatch,
                           IoReport* report)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    IrpRecord& record = RecordLocked(t, irp);
    int current = irp->CurrentLocation;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->MajorFunction == IRP_MJ_PNP && current == irp->StackCount + 1 &&
        irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        // The drivers of the stack tell from it whether anyone handled the IRP.
        *report = {"pnp-irp-status-not-preset", "",
                   "a PnP IRP (minor function " + std::to_string(next->MinorFunction) +
                       ") sent with IoStatus.Status " + Hex(irp->IoStatus.Status) +
                       " instead of STATUS_NOT_SUPPORTED"};
    }
    // The driver handing the IRP on: the one at the current location, or,
    // after IoSkipCurrentIrpStackLocation, the one at the location below.
    LocationState* below = LocationLocked(record, current - 1);
    LocationState* giver =
        below != nullptr && below->held ? below : LocationLocked(record, current);
    if (report->rule.empty() && giver != nullptr && giver->held && giver->major == IRP_MJ_POWER &&
        !giver->startNext) {
        *report = {"power-irp-start-next-missing", "",
                   "a power IRP passed on without PoStartNextPowerIrp by the driver passing it"};
    }
    if (below != nullptr) {
        *below = LocationState{true, false, next->MajorFunction, next->MinorFunction, device};
    }
    if (next->MajorFunction == IRP_MJ_POWER) record.power = true;
    Call call;
    call.id = ++t.nextCall;
    call.location = next;
    call.device = device;
    call.dispatch = dispatch;
    record.calls.push_back(call);
    return call.id;
}

void TrackCallUnwound(PIRP irp, uint64_t id)
{
    if (id == 0) return;
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    auto it = t.irps.find(irp);
    if (it == t.irps.end()) return;
    // A violation handler threw through the call: what the driver did with
    // the IRP is unknown, so the location is no longer counted as held.
    auto& calls = it->second.calls;
    auto call =
        std::find_if(calls.begin(), calls.end(), [id](const Call& c) { return c.id == id; });
    if (call == calls.end()) return;
    int index =
        static_cast<int>(call->location - reinterpret_cast<PIO_STACK_LOCATION>(irp + 1)) + 1;
    if (LocationState* l = LocationLocked(it->second, index)) l->held = false;
    calls.erase(call);
}

IoReport TrackCallReturned(PIRP irp, uint64_t id, NTSTATUS status)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    auto it = t.irps.find(irp);
    if (it == t.irps.end()) return {};  // freed meanwhile: its location was completed
    auto& calls = it->second.calls;
    auto call =
        std::find_if(calls.begin(), calls.end(), [id](const Call& c) { return c.id == id; });
    if (call == calls.end()) return {};  // re-initialised meanwhile
    if (status == STATUS_PENDING && !call->completed) {
        call->returned = true;  // judged when the walk passes the location
        return {};
    }
    IoReport report = Judge(*call, status);
    calls.erase(call);
    return report;
}

bool TrackIsFreedPowerIrp(PIRP irp)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    return t.freedPower.count(irp) != 0;
}

void TrackPowerIrpStarted(PIRP irp)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    auto it = t.irps.find(irp);
    if (it == t.irps.end()) return;
    if (LocationState* l = LocationLocked(it->second, irp->CurrentLocation)) l->startNext = true;
}

IoReport TrackCompletionStarting(PIRP irp)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    auto it = t.irps.find(irp);
    if (it == t.irps.end()) return {};
    LocationState* here = LocationLocked(it->second, irp->CurrentLocation);
    if (here == nullptr || !here->held) return {};
    if (here->major == IRP_MJ_POWER && !here->startNext) {
        return {"power-irp-start-next-missing", "",
                "a power IRP completed without PoStartNextPowerIrp by the completing driver"};
    }
    if (here->major == IRP_MJ_PNP && MustSucceed(here->minor) &&
        !NT_SUCCESS(irp->IoStatus.Status)) {
        return {"pnp-irp-must-succeed", "",
                "PnP minor function " + std::to_string(here->minor) +
                    " may not fail; completed with " + Hex(irp->IoStatus.Status)};
    }
    return {};
}

IoReport TrackLocationCompleted(PIRP irp, PIO_STACK_LOCATION location, UCHAR control,
                                NTSTATUS status)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    auto it = t.irps.find(irp);
    if (it == t.irps.end()) return {};
    IrpRecord& record = it->second;
    int index = static_cast<int>(location - reinterpret_cast<PIO_STACK_LOCATION>(irp + 1)) + 1;
    if (LocationState* l = LocationLocked(record, index)) l->held = false;
    IoReport report;
    for (auto call = record.calls.begin(); call != record.calls.end();) {
        if (call->location != location) {
            ++call;
            continue;
        }
        call->completed = true;
        call->completedStatus = status;
        if (control & SL_PENDING_RETURNED) call->marked = true;
        if (!call->returned) {
            ++call;
            continue;
        }
        // Its dispatch routine returned STATUS_PENDING before: judged now.
        IoReport verdict = Judge(*call, STATUS_PENDING);
        if (report.rule.empty()) report = std::move(verdict);
        call = record.calls.erase(call);
    }
    return report;
}

IoReport TrackDeviceDeleted(PDEVICE_OBJECT device)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    for (const auto& [irp, record] : t.irps) {
        for (const LocationState& l : record.locations) {
            if (l.held && l.device == device && l.major == IRP_MJ_POWER) {
                return {"power-irp-not-completed", "",
                        "deleting a device that still holds a power IRP (minor function " +
                            std::to_string(l.minor) + ") it never completed"};
            }
        }
    }
    return {};
}

}  // namespace platform::kernel::detail

VOID VerifierIrpMarkedPending(PIRP Irp)
{
    Tracking& t = TheTracking();
    std::lock_guard lock(t.mutex);
    auto it = t.irps.find(Irp);
    if (it == t.irps.end()) return;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    for (Call& call : it->second.calls) {
        if (call.location == location) call.marked = true;
    }
}

// IRPs: allocation, IoCallDriver, completion up the stack, cancellation, and
// the two request builders.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/io.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;
using platform::verifier::Fail;

namespace {

// Counts only what AllocateIrpFor hands out; a packet set up by IoInitializeIrp in other memory is
// not included. IoFreeIrp takes the count down again, and a free it refuses leaves the IRP
// counted.
std::atomic<size_t> g_irpsInUse{0};

// The cancel spin lock: one for the system, as on the kernel.
KSPIN_LOCK g_cancelLock = 0;

// The stack locations lie directly behind the IRP header in the same block, so location number n
// (counted from 1) is at FirstLocation(irp) + n - 1.
PIO_STACK_LOCATION FirstLocation(PIRP irp)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

// Fail may return to the caller, so a false result means the calling routine has to leave without
// touching the IRP further.
bool CheckIrp(PIRP irp, const char* routine, const void* returnAddress)
{
    if (irp != nullptr && irp->Type == kIoTypeIrp) return true;
    Fail("bad-object", CallerOf(routine, returnAddress).c_str(),
         "not an IRP (freed, or never initialised)");
    return false;
}

// A built IRP reached the top: hand back what the builder's caller asked for.
void FinishBuiltIrp(PIRP irp)
{
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) &&
        irp->AssociatedIrp.SystemBuffer != nullptr && irp->UserBuffer != nullptr &&
        NT_SUCCESS(irp->IoStatus.Status)) {
        // Information is the lower driver's claim; never copy past the caller's buffer.
        size_t length = std::min<size_t>(irp->IoStatus.Information, irp->PlatformOutputLength);
        // With an output length of 16 and Information 100, 16 bytes are copied. The copy has to
        // come before IoFreeIrp, which releases SystemBuffer.
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, length);
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // The event pointer is read out before the IRP is freed, and the event is set last: a waiter
    // that wakes must find the output and status block filled, and may then drop both.
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Buffers a built request the way METHOD_BUFFERED / DO_BUFFERED_IO does.
bool BufferRequest(PIRP irp, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength)
{
    // One buffer serves both directions, so it takes the larger length: input 8 and output 32 give
    // 32 bytes, the first 8 holding the input and the other 24 zero.
    ULONG size = std::max(inputLength, outputLength);
    if (size == 0) return true;
    InternalAllocation own;  // part of the IRP's creation
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, kIrpBufferTag);
    if (buffer == nullptr) return false;
    std::memset(buffer, 0, size);
    if (input != nullptr && inputLength != 0) std::memcpy(buffer, input, inputLength);
    irp->AssociatedIrp.SystemBuffer = buffer;
    // IRP_DEALLOCATE_BUFFER hands ownership of the buffer to the IRP; IoFreeIrp releases it.
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (output != nullptr && outputLength != 0) {
        // These three fields are what FinishBuiltIrp needs to copy the result back. Without an
        // output buffer they stay unset and completion copies nothing.
        irp->Flags |= IRP_INPUT_OPERATION;
        irp->UserBuffer = output;
        irp->PlatformOutputLength = outputLength;
    }
    return true;
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return static_cast<USHORT>(sizeof(IRP) +
                               sizeof(IO_STACK_LOCATION) * static_cast<UCHAR>(StackSize));
}

namespace platform::kernel::detail {

PIRP AllocateIrpFor(CCHAR StackSize, const char* routine, const void* returnAddress)
{
    // StackSize is signed, and IoSizeOfIrp would read a negative value as a count of 128 or more.
    // Zero passes and yields an IRP without locations.
    if (StackSize < 0) return nullptr;
    if (SimulateFailure(platform::lowresources::Kind::Irp, 0, nullptr, routine, returnAddress)) {
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(StackSize);
    PIRP irp;
    {
        InternalAllocation own;
        irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    }
    if (irp == nullptr) return nullptr;
    IoInitializeIrp(irp, size, StackSize);
    g_irpsInUse++;
    return irp;
}

}  // namespace platform::kernel::detail

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    LC_CHECK_DDI(IoAllocateIrp);
    // The return address has to be taken here, in the routine the driver called; inside
    // AllocateIrpFor it would point back into this code instead of at the driver.
    return AllocateIrpFor(StackSize, "IoAllocateIrp", __builtin_return_address(0));
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    LC_CHECK_DDI(IoInitializeIrp);
    // PacketSize must cover the header and all StackSize locations, since the tail of the block is
    // used as the location array whatever size was passed.
    std::memset(Irp, 0, PacketSize);
    Irp->Type = kIoTypeIrp;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // One above the last location means that no driver holds the IRP yet. With StackSize 3,
    // CurrentLocation is 4 and the pointer stands just past the third location; the first
    // IoCallDriver moves both down to location 3.
    Irp->CurrentLocation = static_cast<CCHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation = FirstLocation(Irp) + static_cast<UCHAR>(StackSize);
    // Comes last because the tracker sizes its per-location records from StackCount. It also
    // forgets any freed power IRP that had this address.
    TrackIrpInitialized(Irp);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    LC_CHECK_DDI(IoReuseIrp);
    if (!CheckIrp(Irp, "IoReuseIrp", __builtin_return_address(0))) return;
    // The initialisation below zeroes the whole packet, so the allocation flags are carried across
    // by hand. PlatformFlags is not, so a reused IRP no longer counts as built when it completes.
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Status;
}

VOID IoFreeIrp(PIRP Irp)
{
    LC_CHECK_DDI(IoFreeIrp);
    if (!CheckIrp(Irp, "IoFreeIrp", __builtin_return_address(0))) return;
    // Asked before anything is released: on a refusal the IRP stays fully intact, because a driver
    // or a cancel routine may still reach it.
    IoReport refused = TrackIrpFree(Irp);
    if (!refused.rule.empty()) {
        Fail(refused.rule.c_str(), LC_CALLER("IoFreeIrp").c_str(), refused.detail);
        return;
    }
    if ((Irp->Flags & IRP_DEALLOCATE_BUFFER) && Irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePoolWithTag(Irp->AssociatedIrp.SystemBuffer, kIrpBufferTag);
    }
    // Clears the mark CheckIrp looks for before the memory goes back to the pool.
    Irp->Type = 0;
    ExFreePoolWithTag(Irp, kIrpTag);
    g_irpsInUse--;
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                  PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel)
{
    LC_CHECK_DDI(IoSetCompletionRoutineEx);
    // DeviceObject plays no part here, and nothing is allocated, so success is the only result.
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError,
                           InvokeOnCancel);
    return STATUS_SUCCESS;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    LC_CHECK_DDI(IoCallDriver);
    if (!CheckIrp(Irp, "IoCallDriver", __builtin_return_address(0)))
        return STATUS_INVALID_PARAMETER;
    if (DeviceObject == nullptr || DeviceObject->Type != kIoTypeDevice) {
        Fail("bad-object", LC_CALLER("IoCallDriver").c_str(), "not a device object");
        return STATUS_INVALID_PARAMETER;
    }
    // The stack below needs DeviceObject->StackSize locations; checked here,
    // before any driver of that stack can write past the IRP's locations.
    if (Irp->CurrentLocation - 1 < DeviceObject->StackSize) {
        // A new IRP with StackCount 2 has CurrentLocation 3, so 2 locations are left and a device
        // with StackSize 2 accepts it. Sent to the same device from CurrentLocation 2, it has 1
        // left and is refused.
        Fail("irp-stack-overflow", LC_CALLER("IoCallDriver").c_str(),
             "the IRP has " + std::to_string(Irp->CurrentLocation - 1) +
                 " stack location(s) left; the device's stack needs " +
                 std::to_string(DeviceObject->StackSize));
        return STATUS_INVALID_PARAMETER;
    }
    // The value indexes the driver's MajorFunction table just below, so it must be in range first.
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        Fail("bad-object", LC_CALLER("IoCallDriver").c_str(),
             "major function " + std::to_string(IoGetNextIrpStackLocation(Irp)->MajorFunction) +
                 " out of range");
        return STATUS_INVALID_PARAMETER;
    }
    PDRIVER_DISPATCH dispatch =
        DeviceObject->DriverObject->MajorFunction[IoGetNextIrpStackLocation(Irp)->MajorFunction];
    if (dispatch == nullptr) dispatch = platform::io::InvalidDeviceRequest;
    // Registered until this call returns (or unwinds): the completion walk
    // and IoMarkIrpPending record into it what the dispatch routine did.
    struct Registration {
        PIRP irp;
        // Zero means there is nothing to undo; real ids start at 1. The destructor matters when a
        // handler or the dispatch routine throws, and it uses the IRP pointer only as a key, as
        // the IRP may be freed by then.
        uint64_t id = 0;
        ~Registration() { TrackCallUnwound(irp, id); }
    } call{Irp};
    IoReport before;
    // Must run before the stack location advances: the tracker reads the current location as the
    // sender's and the next one as the receiver's.
    call.id = TrackCallStarting(Irp, DeviceObject, dispatch, &before);
    if (!before.rule.empty())
        Fail(before.rule.c_str(), LC_CALLER("IoCallDriver").c_str(), before.detail);
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // IoCompleteRequest and IoCancelIrp later read this field to choose the device they pass to
    // the completion and cancel routines.
    stack->DeviceObject = DeviceObject;
    KIRQL irql = KeGetCurrentIrql();
    int held = SpinLocksHeld();
    NTSTATUS status = dispatch(DeviceObject, Irp);
    CheckCalloutReturn(irql, held, "dispatch routine");
    // The dispatch routine may have completed and freed the IRP, so from here on the pointer
    // serves only to look up the record. A STATUS_PENDING return before completion is not judged
    // yet; the completion walk does that.
    IoReport after = TrackCallReturned(Irp, call.id, status);
    call.id = 0;  // returned: judged now or when its location completes
    // The id is already zero here, so a handler that throws cannot make the destructor withdraw a
    // call that is still waiting for its verdict.
    if (!after.rule.empty()) Fail(after.rule.c_str(), after.caller.c_str(), after.detail);
    return status;
}

VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    LC_CHECK_DDI(IoCompleteRequest);
    std::string caller;
    // Comes before CheckIrp because it compares only the address, while CheckIrp reads the packet,
    // which is freed memory in this case.
    if (TrackIsFreedPowerIrp(Irp)) {
        Fail("power-irp-double-complete", LC_CALLER("IoCompleteRequest").c_str(),
             "completing a power IRP that was completed and freed already");
        return;
    }
    if (!CheckIrp(Irp, "IoCompleteRequest", __builtin_return_address(0))) return;
    // Valid locations run from 1 to StackCount. With StackCount 2, a CurrentLocation of 3 means
    // the IRP was never sent or has already been walked to the top.
    if (Irp->CurrentLocation > Irp->StackCount) {
        Fail("irp-double-complete", LC_CALLER("IoCompleteRequest").c_str(),
             "completing an IRP that no driver holds (completed already?)");
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Fail("irp-complete-pending", LC_CALLER("IoCompleteRequest").c_str(),
             "completing an IRP with IoStatus.Status STATUS_PENDING");
    }
    // Verdicts on dispatch routines that returned STATUS_PENDING earlier, and
    // a cancel routine left set, are reported once the walk is over (a
    // throwing handler must not cut it short).
    std::vector<IoReport> late;
    // Has to look before the walk starts, since the walk clears the held state of the location
    // that this check depends on.
    IoReport obligations = TrackCompletionStarting(Irp);
    if (!obligations.rule.empty()) {
        obligations.caller = LC_CALLER("IoCompleteRequest");
        late.push_back(std::move(obligations));
    }
    // Taking the routine out also matters for the end of the walk: TrackIrpFree refuses an IRP
    // whose cancel routine is still set.
    if (IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        late.push_back({"irp-complete-cancel-routine", LC_CALLER("IoCompleteRequest"),
                        "completing an IRP whose cancel routine is still set (it was cleared)"});
    }
    KIRQL irql = KeGetCurrentIrql();
    // The reports own their text and hold no IRP pointer, so they can be issued after the IRP is
    // gone. Each way out of the walk has to call this.
    auto reportLate = [&late] {
        for (const IoReport& r : late) Fail(r.rule.c_str(), r.caller.c_str(), r.detail);
    };
    // Walk up from the completing driver's location. Each location holds the
    // completion routine of the driver above it, which runs with that
    // driver's device (none at the top).
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        // Tells the completion routine above whether the driver below marked the IRP pending. The
        // location's fields are copied to locals because it is wiped before the routine runs.
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        // Must precede the completion routine: it releases the tracker's hold on this location,
        // and a routine that frees the IRP would otherwise have the free refused.
        IoReport verdict = TrackLocationCompleted(Irp, stack, control, Irp->IoStatus.Status);
        if (!verdict.rule.empty()) late.push_back(std::move(verdict));
        std::memset(stack, 0, sizeof *stack);
        // Moves up before the routine is called. With StackCount 2 and completion at location 1,
        // the routine stored in location 1 runs with location 2 current and its device; the one
        // stored in location 2 then runs with a null device.
        IoSkipCurrentIrpStackLocation(Irp);
        // Read afresh in each round, because a completion routine may have changed the status on
        // the way up.
        NTSTATUS status = Irp->IoStatus.Status;
        // The conditions are alternatives: a cancelled IRP that completes with success still
        // reaches a routine registered for cancel only.
        bool invoke =
            routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                   (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                        ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                        : nullptr;
            int held = SpinLocksHeld();
            NTSTATUS result = routine(device, Irp, context);
            CheckCalloutReturn(irql, held, "completion routine");
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                reportLate();
                return;  // the IRP may be gone
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // With no routine invoked, nobody else would carry the pending mark upward, so it is
            // set in the next location, where the following round reads it. An invoked routine has
            // to do this itself.
            IoMarkIrpPending(Irp);
        }
    }
    if (Irp->PlatformFlags & kIrpBuilt) {
        // Frees the IRP, so nothing after this may touch it.
        FinishBuiltIrp(Irp);
        reportLate();
        return;
    }
    reportLate();
    Fail("irp-complete-no-owner", LC_CALLER("IoCompleteRequest").c_str(),
         "the IRP completed to the top but nobody owns it: an IRP from IoAllocateIrp needs a "
         "completion routine that returns STATUS_MORE_PROCESSING_REQUIRED");
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    LC_CHECK_DDI(IoAcquireCancelSpinLock);
    KeAcquireSpinLock(&g_cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    LC_CHECK_DDI(IoReleaseCancelSpinLock);
    // On a failed check neither the lock nor the IRQL is changed.
    if (!HeldByCaller(&g_cancelLock)) {
        Fail("spinlock-not-held", LC_CALLER("IoReleaseCancelSpinLock").c_str(),
             "releasing the cancel spin lock the caller does not hold");
        return;
    }
    KeReleaseSpinLock(&g_cancelLock, Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    LC_CHECK_DDI(IoCancelIrp);
    if (!CheckIrp(Irp, "IoCancelIrp", __builtin_return_address(0))) return FALSE;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the cancel routine is taken out, so a driver that installs its routine and then
    // tests Cancel cannot miss the request. The flag stays set even when there is no routine to
    // call.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    // The exchange leaves null behind, so whoever gets the non-null pointer, this call or the
    // driver clearing it, is the only one to act on it.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine needs this value to release the lock at the right IRQL; it is stored beforehand
    // because the routine may complete and free the IRP.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    // If the caller held no spin locks, the count is 1 here and the routine is expected to return
    // with 0.
    int held = SpinLocksHeld() - 1;  // the cancel lock, which the routine releases
    routine(device, Irp);
    // The lock is system-wide, so it is released and the IRQL restored before the report. The
    // local irql is used since the IRP may be gone.
    if (HeldByCaller(&g_cancelLock)) {
        ReleaseRaw(&g_cancelLock);
        KeLowerIrql(irql);
        Fail("cancel-lock-not-released", "cancel routine",
             "the cancel routine returned without IoReleaseCancelSpinLock(Irp->CancelIrql)");
        return TRUE;
    }
    CheckCalloutReturn(irql, held, "cancel routine");
    // TRUE says that a cancel routine was called, not that the IRP has completed.
    return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    LC_CHECK_DDI(IoBuildDeviceIoControlRequest);
    if (DeviceObject == nullptr) return nullptr;
    PIRP irp = AllocateIrpFor(DeviceObject->StackSize, "IoBuildDeviceIoControlRequest",
                              __builtin_return_address(0));
    if (irp == nullptr) return nullptr;
    // Marks the IRP as owned by the completion path: FinishBuiltIrp frees it at the top, so the
    // caller must not. The status block and event must stay valid until then.
    irp->PlatformFlags = kIrpBuilt;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    // No driver holds the IRP yet, so the request goes into the next location, which IoCallDriver
    // makes current for the receiving driver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    // The low two bits of a control code give the transfer method: 0 buffered, 1 in direct, 2 out
    // direct, and 3, neither, which lands in the default case.
    switch (IoControlCode & 3) {
        case METHOD_BUFFERED:
            if (!BufferRequest(irp, InputBuffer, InputBufferLength, OutputBuffer,
                               OutputBufferLength)) {
                IoFreeIrp(irp);
                return nullptr;
            }
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // No MDLs here: the input is buffered, the output passed as UserBuffer.
            if (!BufferRequest(irp, InputBuffer, InputBufferLength, nullptr, 0)) {
                IoFreeIrp(irp);
                return nullptr;
            }
            // BufferRequest was given no output, so IRP_INPUT_OPERATION is clear and completion
            // copies nothing; the driver writes straight to this buffer.
            irp->UserBuffer = OutputBuffer;
            break;
        default:
            next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
            irp->UserBuffer = OutputBuffer;
            break;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock)
{
    LC_CHECK_DDI(IoBuildSynchronousFsdRequest);
    switch (MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
        case IRP_MJ_FLUSH_BUFFERS:
        case IRP_MJ_SHUTDOWN:
        case IRP_MJ_PNP:
        case IRP_MJ_POWER:
            break;
        default:
            return nullptr;
    }
    if (DeviceObject == nullptr) return nullptr;
    PIRP irp = AllocateIrpFor(DeviceObject->StackSize, "IoBuildSynchronousFsdRequest",
                              __builtin_return_address(0));
    if (irp == nullptr) return nullptr;
    irp->PlatformFlags = kIrpBuilt;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        // Writes use the Read member too, as both parameter structures have the same layout.
        next->Parameters.Read.Length = Length;
        next->Parameters.Read.ByteOffset.QuadPart = StartingOffset ? StartingOffset->QuadPart : 0;
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            bool read = MajorFunction == IRP_MJ_READ;
            // A read passes Buffer as output, to be filled at completion; a write passes it as
            // input, copied now. A 512-byte read thus gets a zeroed 512-byte system buffer and no
            // input.
            if (!BufferRequest(irp, read ? nullptr : Buffer, read ? 0 : Length,
                               read ? Buffer : nullptr, read ? Length : 0)) {
                IoFreeIrp(irp);
                return nullptr;
            }
        } else {
            irp->UserBuffer = Buffer;
        }
    }
    // IoStatus.Status is still zero from the initialisation. For a PnP request the caller has to
    // set STATUS_NOT_SUPPORTED before IoCallDriver, which otherwise reports it.
    return irp;
}

namespace platform::io {

size_t IrpsInUse()
{
    return g_irpsInUse.load();
}

}  // namespace platform::io

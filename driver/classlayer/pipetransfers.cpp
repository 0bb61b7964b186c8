// The per-pipe lists of bulk and interrupt transfers: cancelling what a pipe
// has in flight, deferring it across an alternate-setting change and sending
// it again afterwards.
//
// Each pipe's Active and Deferred lists change only under that pipe's spin
// lock; a transfer's completion routine removes only its own context from the
// active list. Cancelling waits, so it runs below DISPATCH_LEVEL only.
// Isochronous transfers are never on these lists: their stream's own stop and
// restart handle them.
#include "driver/classlayer/streams.h"

namespace {

// The first transfer on the pipe's active list, left on it; null when none.
// With MarkCancel a service transfer is marked for a waiting canceller while
// it is still on the list, under the pipe lock its completion decides under:
// the completion then hands it over through CancelEvent whatever its status,
// and never frees or re-sends it.
TransferContext* FirstActive(PipeEntry* Entry, BOOLEAN MarkCancel = FALSE)
{
    KIRQL oldIrql;
    TransferContext* first = nullptr;
    KeAcquireSpinLock(&Entry->Lock, &oldIrql);
    if (!IsListEmpty(&Entry->Active)) {
        first = CONTAINING_RECORD(Entry->Active.Flink, TransferContext, Link);
        if (MarkCancel && first->Stream == nullptr) {
            KeInitializeEvent(&first->CancelEvent, NotificationEvent, FALSE);
            first->CancelWaiting = static_cast<UCHAR>(first->CancelWaiting | 1);
        }
    }
    KeReleaseSpinLock(&Entry->Lock, oldIrql);
    return first;
}

// A transfer that is not sent again: its caller hears STATUS_CANCELLED and a
// service transfer is freed.
VOID EndCancelled(ClassDeviceContext* Device, TransferContext* Transfer)
{
    if (Transfer->Completion != nullptr) {
        Transfer->Completion(MinidriverContextOf(Device), Transfer->CompletionContext,
                             STATUS_CANCELLED);
    }
    if (Transfer->Stream == nullptr && Transfer->Release != nullptr) Transfer->Release(Transfer);
}

}  // namespace

VOID UnlinkActiveTransfer(PipeEntry* Entry, TransferContext* Transfer)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Entry->Lock, &oldIrql);
    for (PLIST_ENTRY e = Entry->Active.Flink; e != &Entry->Active; e = e->Flink) {
        if (e == &Transfer->Link) {
            RemoveEntryList(e);
            break;
        }
    }
    KeReleaseSpinLock(&Entry->Lock, oldIrql);
}

NTSTATUS CancelPipeTransfers(ClassDeviceContext* Device, ULONG Pipe, BOOLEAN Defer)
{
    PAGED_CODE();

    if (Device->PipeTable == nullptr || Pipe >= Device->PipeCount) return STATUS_INVALID_PARAMETER;
    PipeEntry* entry = &Device->PipeTable[Pipe];
    NTSTATUS status = STATUS_SUCCESS;

    TransferContext* transfer;
    while ((transfer = FirstActive(entry, TRUE)) != nullptr) {
        if (transfer->Stream == nullptr) {
            // A service transfer (marked by FirstActive): cancel its IRP and
            // wait for the completion, which hands the context back through
            // CancelEvent.
            IoCancelIrp(transfer->Irp);
            KeWaitForSingleObject(&transfer->CancelEvent, Executive, KernelMode, FALSE, nullptr);
            transfer->CancelWaiting = static_cast<UCHAR>(transfer->CancelWaiting & ~1);
        } else {
            status = PipeRequest(Device, transfer->Stream, TRUE);
            if (NT_SUCCESS(status)) {
                status = WaitForStreamIdle(transfer->Stream);
                if (status == STATUS_TIMEOUT) return STATUS_TIMEOUT;
            }
        }
        UnlinkActiveTransfer(entry, transfer);
        if (Defer) {
            KIRQL oldIrql;
            KeAcquireSpinLock(&entry->Lock, &oldIrql);
            InsertTailList(&entry->Deferred, &transfer->Link);
            KeReleaseSpinLock(&entry->Lock, oldIrql);
        } else {
            EndCancelled(Device, transfer);
        }
    }
    return status;
}

NTSTATUS CancelAllPipeTransfers(ClassDeviceContext* Device, BOOLEAN Defer)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;
    if (Device->PipeTable == nullptr) return status;
    for (ULONG pipe = 0; pipe < Device->PipeCount; ++pipe) {
        if (FirstActive(&Device->PipeTable[pipe]) != nullptr) {
            status = CancelPipeTransfers(Device, pipe, Defer);
        }
    }
    return status;
}

NTSTATUS RestartDeferredTransfers(ClassDeviceContext* Device)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;
    if (Device->PipeTable == nullptr) return status;
    for (ULONG pipe = 0; pipe < Device->PipeCount; ++pipe) {
        PipeEntry* entry = &Device->PipeTable[pipe];
        for (;;) {
            KIRQL oldIrql;
            KeAcquireSpinLock(&entry->Lock, &oldIrql);
            if (IsListEmpty(&entry->Deferred)) {
                KeReleaseSpinLock(&entry->Lock, oldIrql);
                break;
            }
            TransferContext* transfer =
                CONTAINING_RECORD(RemoveHeadList(&entry->Deferred), TransferContext, Link);
            KeReleaseSpinLock(&entry->Lock, oldIrql);

            if (transfer->Reissue != nullptr) {
                status = transfer->Reissue(transfer);
            } else {
                // Nothing here can send a bulk or interrupt transfer again.
                EndCancelled(Device, transfer);
                status = STATUS_NOT_SUPPORTED;
            }
        }
    }
    return status;
}

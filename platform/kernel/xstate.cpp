// Saving and restoring the extended processor state. The stand-in runs on a
// user-mode thread whose registers the host saves anyway, so a save changes
// no register; what it keeps is the pairing the real kernel relies on: a
// thread's saves form a chain through the records (innermost first), and a
// restore must take back the innermost save, at the IRQL it was made at.
#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;
using platform::verifier::Fail;

namespace {

thread_local PXSTATE_SAVE t_innermostSave = nullptr;

}  // namespace

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave)
{
    LC_CHECK_DDI(KeSaveExtendedProcessorState);
    if (SimulateFailure(platform::lowresources::Kind::ExtendedState, 0, nullptr,
                        "KeSaveExtendedProcessorState", __builtin_return_address(0))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    XStateSave->Prev = t_innermostSave;
    XStateSave->Mask = Mask;
    XStateSave->Irql = KeGetCurrentIrql();
    t_innermostSave = XStateSave;
    return STATUS_SUCCESS;
}

VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave)
{
    LC_CHECK_DDI(KeRestoreExtendedProcessorState);
    if (XStateSave != t_innermostSave) {
        Fail("xstate-restore-mismatch", LC_CALLER("KeRestoreExtendedProcessorState").c_str(),
             XStateSave == nullptr || t_innermostSave == nullptr
                 ? "no save of this thread to restore"
                 : "not the thread's innermost save (saves are restored innermost first)");
        return;
    }
    if (XStateSave->Irql != KeGetCurrentIrql()) {
        Fail("xstate-restore-mismatch", LC_CALLER("KeRestoreExtendedProcessorState").c_str(),
             std::string("saved at ") + IrqlName(XStateSave->Irql) + ", restored at " +
                 IrqlName(KeGetCurrentIrql()));
        return;
    }
    t_innermostSave = XStateSave->Prev;
}

// IRQL for platform code. Every thread of the stand-in carries its own
// current IRQL; driver code changes it only through spin locks and
// KeRaiseIrql/KeLowerIrql. Platform threads that stand for a processor
// running at raised IRQL (the DPC thread, the USB bus thread) hold a
// ScopedIrql for the whole of their loop or around each callout.
#pragma once

#include "platform/kernel/ntbase.h"

namespace platform::irql {

// Sets the calling thread's IRQL without the raise/lower checks. For platform
// threads only (the thread starts at PASSIVE_LEVEL).
void Set(KIRQL irql);

// Raises the calling thread to `irql` for the lifetime of the object and
// restores the previous IRQL on destruction.
class ScopedIrql {
public:
    explicit ScopedIrql(KIRQL irql);
    ~ScopedIrql();
    ScopedIrql(const ScopedIrql&) = delete;
    ScopedIrql& operator=(const ScopedIrql&) = delete;

private:
    KIRQL previous_;
};

}  // namespace platform::irql

// Adapter registration: StreamClassRegisterAdapter keeps a copy of the
// minidriver's HW_INITIALIZATION_DATA per driver object and installs the
// class's dispatch routines in the driver object.
#include <map>
#include "platform/mutex.h"

#include "platform/kernel/ddi.h"
#include "platform/kernel/verifier.h"
#include "platform/streamclass/registry.h"

namespace platform::streamclass {
namespace {

platform::Mutex& AdapterMutex()
{
    static platform::Mutex mutex;
    return mutex;
}

// Guarded by AdapterMutex().
std::map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA>& Adapters()
{
    static std::map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA> adapters;
    return adapters;
}

}  // namespace

// Copies are handed out by pointer; an entry is only replaced or erased at
// registration and unload, when no device of the driver exists.
const HW_INITIALIZATION_DATA* RegisteredAdapter(PDRIVER_OBJECT driver)
{
    platform::MutexLock lock(AdapterMutex());
    auto it = Adapters().find(driver);
    return it == Adapters().end() ? nullptr : &it->second;
}

void ForgetAdapter(PDRIVER_OBJECT driver)
{
    platform::MutexLock lock(AdapterMutex());
    Adapters().erase(driver);
}

// Installed in the driver object by StreamClassRegisterAdapter.
NTSTATUS ClassPnpDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS ClassPassDownDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS ClassPowerDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace platform::streamclass

NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData)
{
    LC_CHECK_DDI(StreamClassRegisterAdapter);
    using namespace platform::streamclass;
    (void)Argument2;  // the registry path: the stand-in keeps no service key
    auto driver = static_cast<PDRIVER_OBJECT>(Argument1);
    if (driver == nullptr || HwInitializationData == nullptr) return STATUS_INVALID_PARAMETER;
    if (HwInitializationData->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
        return STATUS_REVISION_MISMATCH;
    }
    if (HwInitializationData->HwReceivePacket == nullptr) return STATUS_INVALID_PARAMETER;
    {
        platform::MutexLock lock(AdapterMutex());
        Adapters()[driver] = *HwInitializationData;
    }
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        driver->MajorFunction[i] = ClassPassDownDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = ClassPnpDispatch;
    driver->MajorFunction[IRP_MJ_POWER] = ClassPowerDispatch;
    return STATUS_SUCCESS;
}

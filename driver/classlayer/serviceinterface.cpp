// The camera service interface: a 72-byte table of entry points that any
// driver of the device stack obtains with IRP_MN_QUERY_INTERFACE.
//
// The video format change and the pipe pause/resume switch are the stream
// code's (streams.cpp, supervision.cpp); the interrupt and bulk pipe transfers
// and their cancel are servicetransfers.cpp's.
#include "driver/classlayer/classcontext.h"
#include "driver/classlayer/servicetransfers.h"
#include "driver/classlayer/streams.h"

namespace {

struct CameraServiceEntries {
    CameraEventPipeRead* EventPipeRead;
    CameraPipeTransfer* PipeTransfer;
    CameraChangeVideoFormat* ChangeVideoFormat;
    CameraSetVideoPipeActive* SetVideoPipeActive;
    CameraCancelPipeTransfer* CancelPipeTransfer;
};

const CameraServiceEntries kServiceEntries = {
    .EventPipeRead = EventPipeRead,
    .PipeTransfer = PipeTransfer,
    .ChangeVideoFormat = ChangeVideoFormat,
    .SetVideoPipeActive = SetVideoPipeActive,
    .CancelPipeTransfer = CancelPipeTransfer,
};

}  // namespace

// PASSIVE_LEVEL, SRB_UNKNOWN_DEVICE_COMMAND with an IRP_MJ_PNP request.
NTSTATUS QueryCameraServiceInterface(ClassDeviceContext* Device, PIRP Irp)
{
    PAGED_CODE();

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction != IRP_MN_QUERY_INTERFACE) return STATUS_NOT_IMPLEMENTED;

    const auto& query = stack->Parameters.QueryInterface;
    if (query.InterfaceType == nullptr ||
        !IsEqualGUID(*query.InterfaceType, CAMERA_SERVICE_INTERFACE_GUID) ||
        query.Size != CAMERA_SERVICE_INTERFACE_SIZE ||
        query.Version != CAMERA_SERVICE_INTERFACE_VERSION || query.Interface == nullptr) {
        return STATUS_NOT_SUPPORTED;  // the caller's structure stays untouched
    }

    // Context and the reference routines stay as the caller set them.
    auto* service = reinterpret_cast<CameraServiceInterface*>(query.Interface);
    service->Size = CAMERA_SERVICE_INTERFACE_SIZE;
    service->Version = CAMERA_SERVICE_INTERFACE_VERSION;
    service->EventPipeRead = kServiceEntries.EventPipeRead;
    service->PipeTransfer = kServiceEntries.PipeTransfer;
    service->ChangeVideoFormat = kServiceEntries.ChangeVideoFormat;
    service->SetVideoPipeActive = kServiceEntries.SetVideoPipeActive;
    service->CancelPipeTransfer = kServiceEntries.CancelPipeTransfer;

    Irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

// The class layer's handling of device requests after the minidriver's part,
// and their completion.
//
// Handled here so far: SRB_UNKNOWN_DEVICE_COMMAND (the camera service
// interface query) and SRB_PAGING_OUT_DRIVER. Device start and stop, stream
// information, stream open and close, power changes and surprise removal are
// not built yet and complete with STATUS_NOT_IMPLEMENTED.
#include "driver/classlayer/classcontext.h"

VOID DispatchDeviceRequest(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    NTSTATUS status;

    switch (Srb->Command) {
        case SRB_UNKNOWN_DEVICE_COMMAND:
            // Only PnP requests mean anything here: the service interface query.
            if (Srb->Irp != nullptr &&
                IoGetCurrentIrpStackLocation(Srb->Irp)->MajorFunction == IRP_MJ_PNP) {
                status = QueryCameraServiceInterface(Device, Srb->Irp);
            } else {
                status = STATUS_NOT_IMPLEMENTED;
            }
            break;

        case SRB_PAGING_OUT_DRIVER:
            status = STATUS_SUCCESS;
            break;

        default:
            status = STATUS_NOT_IMPLEMENTED;
            break;
    }

    Srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, Srb->HwDeviceExtension, Srb);
}

// The bulk and interrupt entries of the camera service interface
// (servicetransfers.cpp).
#pragma once

#include "driver/classlayer/callbacks.h"

// Interrupt IN read on PipeIndex; on success Completion gets
// STATUS_MORE_PROCESSING_REQUIRED, the still-button event is signalled when
// DeviceEvents is set, and Repeat starts it again. Below DISPATCH_LEVEL the
// start's result; at DISPATCH_LEVEL STATUS_PENDING (a work item starts it).
CameraEventPipeRead EventPipeRead;
// The same on a bulk pipe, without event and repeat; any length.
CameraPipeTransfer PipeTransfer;
// Cancels the pipe's transfers (PASSIVE_LEVEL only); their completions get
// STATUS_CANCELLED.
CameraCancelPipeTransfer CancelPipeTransfer;

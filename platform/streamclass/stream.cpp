// Streams: the stream object with its zeroed extension, data and control
// requests, and the synchronous state and clock requests.
#include <cstring>

#include "platform/kernel/verifier.h"
#include "platform/streamclass/registry.h"

namespace platform::streamclass {

Stream::Stream(Device* device, ULONG number, const KSDATAFORMAT* format) : device_(device)
{
    object_.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
    object_.StreamNumber = number;
    object_.HwDeviceExtension = device->HwDeviceExtension();
    ULONG extensionSize = device->Registration().PerStreamExtensionSize;
    // The extra word keeps HwStreamExtension non-null even for a size of 0; 20 bytes give 3 + 1 =
    // 4 words.
    extension_.assign((extensionSize + 7) / 8 + 1, 0);
    object_.HwStreamExtension = extension_.data();
    // FormatSize covers the whole variable-length format, so that many bytes must be readable at
    // `format`, which cannot be null.
    format_.assign((format->FormatSize + 7) / 8, 0);
    std::memcpy(format_.data(), format, format->FormatSize);
}

Stream::~Stream()
{
    // The close request goes out while object_ and its extension are still intact; only then is
    // the object's address dropped from the registry. The device must therefore outlive its
    // streams.
    if (open_) device_->CloseStream(*this);
    Registry::RemoveStream(&object_);
}

const KSDATAFORMAT* Stream::OpenFormat() const
{
    return reinterpret_cast<const KSDATAFORMAT*>(format_.data());
}

RequestPtr Stream::NewDataRequest(SRB_COMMAND command)
{
    RequestPtr request = device_->NewRequest(Request::Kind::StreamData, this, command);
    ULONG size = sizeof(KSSTREAM_HEADER) + object_.StreamHeaderMediaSpecific;
    request->headerStorage_.assign((size + 7) / 8, 0);
    KSSTREAM_HEADER* header = request->Header();
    // Must precede FrameInfo(), which checks Size before returning a pointer. Size holds the exact
    // byte count, not the rounded storage size.
    header->Size = size;
    if (KS_FRAME_INFO* info = request->FrameInfo())
        info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    request->srb_.CommandData.DataBufferArray = header;
    request->srb_.NumberOfBuffers = 1;
    return request;
}

RequestPtr Stream::NewControlRequest(SRB_COMMAND command)
{
    return device_->NewRequest(Request::Kind::StreamControl, this, command);
}

// Forwards exactly as SendControl does; the kind given at creation is what sets data and control
// requests apart.
void Stream::SendData(const RequestPtr& request)
{
    device_->Deliver(request);
}

void Stream::SendControl(const RequestPtr& request)
{
    device_->Deliver(request);
}

// Returns without waiting, so `buffer` must stay valid until the request completes.
// NumberOfBytesToTransfer shares its storage with ActualBytesTransferred, so the extent may no
// longer be there after completion.
RequestPtr Stream::Read(void* buffer, ULONG extent)
{
    RequestPtr request = NewDataRequest(SRB_READ_DATA);
    request->Header()->Data = buffer;
    request->Header()->FrameExtent = extent;
    request->srb_.NumberOfBytesToTransfer = extent;
    SendData(request);
    return request;
}

// Blocks with no time limit: if the minidriver never completes the request, this never returns.
NTSTATUS Stream::SetState(KSSTATE state)
{
    RequestPtr request = NewControlRequest(SRB_SET_STREAM_STATE);
    request->srb_.CommandData.StreamState = state;
    SendControl(request);
    return request->Wait();
}

NTSTATUS Stream::GetState(KSSTATE* state)
{
    RequestPtr request = NewControlRequest(SRB_GET_STREAM_STATE);
    SendControl(request);
    NTSTATUS status = request->Wait();
    // Copied whatever the status, so check the returned status before using the state. A null
    // `state` just skips the copy.
    if (state != nullptr) *state = request->srb_.CommandData.StreamState;
    return status;
}

NTSTATUS Stream::IndicateMasterClock(HANDLE clock)
{
    RequestPtr request = NewControlRequest(SRB_INDICATE_MASTER_CLOCK);
    request->srb_.CommandData.MasterClockHandle = clock;
    SendControl(request);
    return request->Wait();
}

PropertyResult Stream::Property(ULONG flags, const KSPROPERTY* property, ULONG propertyLength,
                                void* data, ULONG dataLength)
{
    return device_->PropertyRequest(this, flags, property, propertyLength, data, dataLength);
}

// Passing `this` marks the event as belonging to this stream; the device runs the shared enable
// path.
NTSTATUS Stream::EnableEvent(const GUID& set, ULONG id, EventPtr* entry)
{
    return device_->EnableEventIn(this, set, id, entry);
}

NTSTATUS Stream::DisableEvent(const EventPtr& entry)
{
    return device_->DisableEventIn(this, entry);
}

}  // namespace platform::streamclass

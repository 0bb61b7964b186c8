// Request blocks: storage, completion and waiting.
#include <cstring>

#include "platform/kernel/verifier.h"
#include "platform/streamclass/registry.h"

namespace platform::streamclass {

Request::Request(Kind kind, Device* device, Stream* stream, SRB_COMMAND command)
    : kind_(kind), device_(device), stream_(stream)
{
    srb_.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
    srb_.Command = command;
    // A request the minidriver completes without writing a status comes back
    // as pending, which no caller takes for success.
    srb_.Status = STATUS_PENDING;
    srb_.HwDeviceExtension = device->HwDeviceExtension();
    ULONG extensionSize = device->Registration().PerRequestExtensionSize;
    if (extensionSize != 0) {
        // Rounds up to whole 64-bit words, which keeps the block 8-byte aligned: 20 bytes give (20
        // + 7) / 8 = 3 words. The SRB keeps a raw pointer into this vector, so it must not be
        // resized afterwards. With a size of 0, SRBExtension stays null.
        extension_.assign((extensionSize + 7) / 8, 0);
        srb_.SRBExtension = extension_.data();
    }
    if (stream != nullptr) {
        srb_.StreamObject = stream->Object();
        srb_.Flags = SRB_HW_FLAGS_STREAM_REQUEST;
        if (kind == Kind::StreamData) srb_.Flags |= SRB_HW_FLAGS_DATA_TRANSFER;
    }
}

Request::~Request()
{
    if (irp_ != nullptr && ownsIrp_) {
        // The IRP was given a current location at creation; step back so it
        // is freed as it was allocated.
        IoSkipCurrentIrpStackLocation(irp_);
        IoFreeIrp(irp_);
    }
}

KSSTREAM_HEADER* Request::Header()
{
    return headerStorage_.empty() ? nullptr
                                  : reinterpret_cast<KSSTREAM_HEADER*>(headerStorage_.data());
}

KS_FRAME_INFO* Request::FrameInfo()
{
    KSSTREAM_HEADER* header = Header();
    // Relies on Size being filled in already; until then a zeroed header yields nullptr.
    if (header == nullptr || header->Size < sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO))
        return nullptr;
    return reinterpret_cast<KS_FRAME_INFO*>(header + 1);
}

void Request::SetCompletionCallback(std::function<void(Request&)> callback)
{
    callback_ = std::move(callback);
}

bool Request::Completed() const
{
    platform::MutexLock lock(mutex_);
    return completed_;
}

NTSTATUS Request::Wait()
{
    platform::MutexLock lock(mutex_);
    // The predicate is tested before sleeping, so a request that completed before this call
    // returns at once.
    done_.wait(lock.Native(), [this] {
        mutex_.AssertHeld();
        return completed_;
    });
    return srb_.Status;
}

bool Request::WaitFor(std::chrono::milliseconds realTimeout)
{
    platform::MutexLock lock(mutex_);
    return done_.wait_for(lock.Native(), realTimeout, [this] {
        mutex_.AssertHeld();
        return completed_;
    });
}

void Request::MarkComplete()
{
    // Taken out of the member first, so the callback runs at most once and its captures are
    // released when this call returns. The caller must hold a reference throughout: once
    // completed_ is set, a waiter may drop its own.
    std::function<void(Request&)> callback = std::move(callback_);
    callback_ = nullptr;
    {
        platform::MutexLock lock(mutex_);
        completed_ = true;
    }
    done_.notify_all();
    // Runs with mutex_ released, so the callback may call Completed() or Wait() without
    // deadlocking.
    if (callback) callback(*this);
}

}  // namespace platform::streamclass

// Registration of the callback table and the stream request hooks.
#include <gtest/gtest.h>

#include "tests/driver/classlayer/registerfiledevice.h"

namespace lumacap::test {
namespace {

// A table whose slots are distinct functions, so a copy that mixes slots up
// shows. Each returns its slot number.
template <int Slot>
NTSTATUS SlotStatus()
{
    // The 0x100 offset keeps these statuses apart from STATUS_SUCCESS, which is 0, so slot 5
    // answers 0x105 and a call that did nothing but return zero can't pass for it.
    return static_cast<NTSTATUS>(0x100 + Slot);
}

// Declared through the class layer's own function type, so the definition below must keep the same
// parameters. With others it would be a separate overload, and the function kTable selects would
// have no body.
MinidriverInitialize TestInitialize;
NTSTATUS TestInitialize(PDEVICE_OBJECT, MinidriverContext*)
{
    return SlotStatus<1>();
}
NTSTATUS TestUninitialize(PDEVICE_OBJECT, MinidriverContext*)
{
    return SlotStatus<2>();
}
ULONG TestProcessUsbPacket(PDEVICE_OBJECT, MinidriverContext*, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR,
                           PUCHAR, PUSBD_ISO_PACKET_DESCRIPTOR, PUCHAR, PUCHAR, PULONG, PULONG)
{
    // This slot returns a ULONG rather than an NTSTATUS, so it answers with the bare slot number
    // and the test compares with 3u.
    return 3;
}
// A void function has no answer to carry a slot number, so the test recognises this slot by its
// address.
VOID TestNewVideoFrame(MinidriverContext*, PVOID, ULONG, PULONG) {}
NTSTATUS TestProcessRawVideoFrame(PDEVICE_OBJECT, MinidriverContext*, PVOID, PVOID, ULONG, PVOID,
                                  ULONG, ULONG, PULONG, ULONG, ULONG)
{
    return SlotStatus<5>();
}
NTSTATUS TestStartCapture(PDEVICE_OBJECT, MinidriverContext*, ULONG)
{
    return SlotStatus<6>();
}
NTSTATUS TestStopCapture(PDEVICE_OBJECT, MinidriverContext*, ULONG)
{
    return SlotStatus<7>();
}
NTSTATUS TestConfigure(PDEVICE_OBJECT, MinidriverContext*, PUSBD_INTERFACE_INFORMATION,
                       PUSB_CONFIGURATION_DESCRIPTOR, ULONG, PUSHORT, PUSB_DEVICE_DESCRIPTOR)
{
    return SlotStatus<8>();
}
NTSTATUS TestSaveState(PDEVICE_OBJECT, MinidriverContext*)
{
    return SlotStatus<9>();
}
NTSTATUS TestRestoreState(PDEVICE_OBJECT, MinidriverContext*)
{
    return SlotStatus<10>();
}
NTSTATUS TestAllocateBandwidth(PDEVICE_OBJECT, MinidriverContext*, PULONG, PKSDATAFORMAT, ULONG)
{
    return SlotStatus<11>();
}
NTSTATUS TestFreeBandwidth(PDEVICE_OBJECT, MinidriverContext*, ULONG)
{
    return SlotStatus<12>();
}

// StartCapture and StopCapture share one signature, as do SaveState and RestoreState, so the
// compiler would accept them swapped. The distinct answers are what reveals a mix-up.
const MinidriverCallbackTable kTable = {
    .Signature = 0x5A5A5A5A,
    .Initialize = TestInitialize,
    .Uninitialize = TestUninitialize,
    .ProcessUsbPacket = TestProcessUsbPacket,
    .NewVideoFrame = TestNewVideoFrame,
    .ProcessRawVideoFrame = TestProcessRawVideoFrame,
    .StartCapture = TestStartCapture,
    .StopCapture = TestStopCapture,
    .Configure = TestConfigure,
    .SaveState = TestSaveState,
    .RestoreState = TestRestoreState,
    .AllocateBandwidth = TestAllocateBandwidth,
    .FreeBandwidth = TestFreeBandwidth,
};

TEST(MinidriverRegistrationTest, VersionTwoHundredCopiesTheWholeTable)
{
    TestDeviceExtension extension(nullptr, 64);
    ClassDeviceContext* device = extension.Class();
    MinidriverCallbackTable table = kTable;
    EXPECT_EQ(
        RegisterMinidriver(extension.Minidriver(), &table, 0x200, SameStillFormat | DeviceEvents),
        0x200u);
    // The source is zeroed before any check, so a class layer that had kept only a pointer to the
    // table would now show a zero signature and null callbacks.
    table = {};  // the class layer keeps its own copy

    EXPECT_EQ(device->Version, 0x200u);
    // Comparing with the literal 12 pins the combined value of the two named flags, bits 4 and 8,
    // as well as the fact that they were stored.
    EXPECT_EQ(device->ControlFlags, 12u);
    EXPECT_EQ(device->Callbacks.Signature, 0x5A5A5A5Au);
    ClassDeviceContext* d = device;
    // Each callback is called through the stored copy. Null arguments do no harm because the test
    // functions ignore their parameters.
    EXPECT_EQ(d->Callbacks.Initialize(nullptr, nullptr), SlotStatus<1>());
    EXPECT_EQ(d->Callbacks.Uninitialize(nullptr, nullptr), SlotStatus<2>());
    EXPECT_EQ(d->Callbacks.ProcessUsbPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr),
              3u);
    EXPECT_EQ(d->Callbacks.NewVideoFrame, &TestNewVideoFrame);
    EXPECT_EQ(d->Callbacks.ProcessRawVideoFrame(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                                                0, nullptr, 0, 0),
              SlotStatus<5>());
    EXPECT_EQ(d->Callbacks.StartCapture(nullptr, nullptr, 0), SlotStatus<6>());
    EXPECT_EQ(d->Callbacks.StopCapture(nullptr, nullptr, 0), SlotStatus<7>());
    EXPECT_EQ(d->Callbacks.Configure(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              SlotStatus<8>());
    EXPECT_EQ(d->Callbacks.SaveState(nullptr, nullptr), SlotStatus<9>());
    EXPECT_EQ(d->Callbacks.RestoreState(nullptr, nullptr), SlotStatus<10>());
    EXPECT_EQ(d->Callbacks.AllocateBandwidth(nullptr, nullptr, nullptr, nullptr, 0),
              SlotStatus<11>());
    EXPECT_EQ(d->Callbacks.FreeBandwidth(nullptr, nullptr, 0), SlotStatus<12>());
}

TEST(MinidriverRegistrationTest, OtherVersionsRecordNothing)
{
    // 0x1FF and 0x201 are the direct neighbours of 0x200, so a check for "at least" or "at most"
    // 0x200 would fail here as well.
    for (ULONG version : {0x100u, 0x1FFu, 0x201u, 0u}) {
        // A fresh, zeroed extension for each version means that the zero and null checks below
        // can't be upset by an earlier round.
        TestDeviceExtension extension(nullptr, 64);
        // The answer is 0x200 for a refused version too, the same as after a successful
        // registration. A caller can't tell from it whether the table was taken; only the recorded
        // fields show that.
        EXPECT_EQ(RegisterMinidriver(extension.Minidriver(), &kTable, version, 12), 0x200u)
            << version;
        EXPECT_EQ(extension.Class()->Version, 0u) << version;
        EXPECT_EQ(extension.Class()->ControlFlags, 0u) << version;
        EXPECT_EQ(extension.Class()->Callbacks.Initialize, nullptr) << version;
    }
}

TEST(MinidriverRegistrationTest, ContextsAreFoundFromEachOther)
{
    TestDeviceExtension extension(nullptr, 64);
    ClassDeviceContext* device = extension.Class();
    MinidriverContext* ctx = MinidriverContextOf(device);
    // The minidriver's context starts exactly ClassDeviceContextSize bytes after the class record,
    // in the same allocation.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(ctx) - reinterpret_cast<PUCHAR>(device),
              static_cast<ptrdiff_t>(ClassDeviceContextSize));
    EXPECT_EQ(ClassDeviceContextSize % 16, 0u);
    // The reserved size may exceed the record but must not fall below it, or the tail of the class
    // record would overlap the minidriver's context.
    EXPECT_GE(ClassDeviceContextSize, sizeof(ClassDeviceContext));
    EXPECT_EQ(ClassDeviceContextOf(ctx), device);
    EXPECT_EQ(device->Signature, 0x45564544u);
}

// ---------------------------------------------------------------------------
// Stream request hooks
// ---------------------------------------------------------------------------

struct HookLog {
    int calls = 0;
    // Starts at 0xFF so that the preset 0 seen by a hook differs from the value left when no hook
    // ran.
    UCHAR handledOnEntry = 0xFF;
    MinidriverContext* ctx = nullptr;
    PHW_STREAM_REQUEST_BLOCK srb = nullptr;
};
// The hooks are plain functions without a parameter for test state, so they report through this
// global. The test resets it before each offer.
HookLog g_hookLog;

// Each Answer makes a separate function with its own address, which lets the test tell the data
// hook from the control hook after they have passed through the stream object.
template <UCHAR Answer>
VOID AnsweringHook(PHW_STREAM_REQUEST_BLOCK Srb, MinidriverContext* Context, PUCHAR Handled)
{
    ++g_hookLog.calls;
    // Must be read before the answer is written below, or the log would hold the hook's own answer
    // instead of the preset.
    g_hookLog.handledOnEntry = *Handled;
    g_hookLog.ctx = Context;
    g_hookLog.srb = Srb;
    *Handled = Answer;
}

TEST(StreamHookTest, HooksSurviveTheStreamObjectAndDecideWhoHandles)
{
    HW_STREAM_OBJECT object{};
    SetMinidriverStreamHooks(&object, AnsweringHook<0>, AnsweringHook<1>);
    MinidriverStreamRequestHandler* data = nullptr;
    MinidriverStreamRequestHandler* control = nullptr;
    TakeMinidriverStreamHooks(&object, &data, &control);
    EXPECT_EQ(data, &AnsweringHook<0>);
    EXPECT_EQ(control, &AnsweringHook<1>);

    HW_STREAM_REQUEST_BLOCK srb{};
    // Only a recognisable address: the hooks store it and compare nothing, and neither they nor
    // the test read through it as a context.
    auto* ctx = reinterpret_cast<MinidriverContext*>(&object);
    g_hookLog = {};
    // The hook runs but leaves handled at 0, so the offer returns false and the request still
    // needs someone to handle it.
    EXPECT_FALSE(OfferToMinidriverHook(data, &srb, ctx));
    EXPECT_EQ(g_hookLog.calls, 1);
    EXPECT_EQ(g_hookLog.handledOnEntry, 0) << "handled is preset to 0";
    EXPECT_EQ(g_hookLog.ctx, ctx);
    EXPECT_EQ(g_hookLog.srb, &srb);

    g_hookLog = {};
    EXPECT_TRUE(OfferToMinidriverHook(control, &srb, ctx));
    EXPECT_EQ(g_hookLog.handledOnEntry, 0);

    g_hookLog = {};
    // A null hook counts as a refusal: the result is the same false as above, but with no call
    // made.
    EXPECT_FALSE(OfferToMinidriverHook(nullptr, &srb, ctx));
    EXPECT_EQ(g_hookLog.calls, 0);
}

}  // namespace
}  // namespace lumacap::test

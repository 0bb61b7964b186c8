// The camera's descriptors as the USB stand-in parses them, and the choice of
// alternate setting under the bus's bandwidth budget.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/camera.h"
#include "emulator/eeprom.h"
#include "platform/kernel/kernel.h"
#include "platform/usb/hostcontroller.h"
#include "platform/usb/usb.h"

namespace {

using usbsim::BusSpeed;

// Returning this status stops completion from going further up, so the IRP still belongs to
// Submit, which reads its status and then frees it.
NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one URB to the lower device; the stand-in serves configuration and
// interface requests in the calling thread.
NTSTATUS Submit(PDEVICE_OBJECT lower, PURB urb)
{
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, Done, nullptr, TRUE, TRUE, TRUE);
    NTSTATUS returned = IoCallDriver(lower, irp);
    NTSTATUS status = returned == STATUS_PENDING ? STATUS_PENDING : irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// The audio choice reaches the camera inside the EEPROM image: the layout is built into bytes, and
// with audio the configuration declares three interfaces instead of one.
emulator::CameraOptions Options(BusSpeed speed, bool audio)
{
    emulator::CameraOptions o;
    o.speed = speed;
    emulator::EepromLayout layout;
    layout.audioInterfaces = audio;
    o.eeprom = emulator::BuildEeprom(layout);
    return o;
}

TEST(EmulatorDescriptors, EverySettingDeclaresTheSameFourPipes)
{
    for (BusSpeed speed : {BusSpeed::High, BusSpeed::Full})
        for (bool audio : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (speed == BusSpeed::High ? "high" : "full") << (audio ? " audio" : ""));
            emulator::Camera cam(Options(speed, audio));
            auto bytes = cam.ConfigurationDescriptor();
            // Every descriptor parsed below is a pointer into bytes, so the vector has to stay
            // alive and unresized until the end of the iteration.
            auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
            ASSERT_EQ(c->wTotalLength, bytes.size());
            EXPECT_EQ(c->bNumInterfaces, audio ? 3 : 1);
            uint32_t lastSize = UINT32_MAX;
            for (LONG alt = 0; alt < 4; ++alt) {
                // The three trailing -1 arguments match any class, subclass and protocol, leaving
                // interface 0 and the alternate setting as the search key.
                PUSB_INTERFACE_DESCRIPTOR i =
                    USBD_ParseConfigurationDescriptorEx(c, c, 0, alt, -1, -1, -1);
                ASSERT_NE(i, nullptr) << alt;
                ASSERT_EQ(i->bNumEndpoints, 4);
                // Indexing e[p] relies on the endpoint descriptors following the interface
                // descriptor back to back; the bDescriptorType check below would expose anything
                // in between.
                auto* e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(reinterpret_cast<PUCHAR>(i) +
                                                                     i->bLength);
                // Bit 7 of an address marks the IN direction, so 0x03 is the one OUT pipe. The
                // types are isochronous 1, bulk 2 and interrupt 3.
                const UCHAR addresses[4] = {0x81, 0x82, 0x03, 0x84};
                const UCHAR types[4] = {1, 2, 2, 3};
                for (int p = 0; p < 4; ++p) {
                    EXPECT_EQ(e[p].bDescriptorType, 5);
                    EXPECT_EQ(e[p].bEndpointAddress, addresses[p]);
                    EXPECT_EQ(e[p].bmAttributes & 3, types[p]);
                }
                uint32_t field = e[0].wMaxPacketSize;
                // The low 11 bits are the packet size and bits 11 and 12 the additional
                // transactions per microframe: 0x1400 gives 1024 * (1 + 2) = 3072, the high-speed
                // ceiling checked below.
                uint32_t size = (field & 0x7FF) * (1 + ((field >> 11) & 3));
                EXPECT_EQ(size, emulator::VideoPacketSize(speed, UCHAR(alt)));
                if (alt == 0)
                    EXPECT_EQ(size, 0u);
                else
                    EXPECT_LT(size, lastSize);
                // Setting 0 carries no video, so its zero must not become the bound; from setting
                // 1 on, each size has to be strictly below the one before.
                lastSize = alt == 0 ? UINT32_MAX : size;
                EXPECT_LE(size, speed == BusSpeed::High ? 3072u : 1023u);
            }
            EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 0, 4, -1, -1, -1), nullptr);
            EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 2, 1, -1, -1, -1) != nullptr,
                      audio);
        }
}

// Selects the configuration, then tries settings 1, 2, 3 in order as the
// driver does; returns the first one the budget admits, or 0.
int PickSetting(BusSpeed speed, uint32_t budget)
{
    emulator::Camera cam(Options(speed, true));
    usbsim::HostControllerOptions ho;
    ho.periodicBudget = budget;
    usbsim::HostController host(cam, ho);
    auto bytes = cam.ConfigurationDescriptor();
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // A null descriptor ends the list, so the array needs one zeroed entry beyond the three
    // interfaces the audio layout declares.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    for (LONG i = 0; i < c->bNumInterfaces; ++i)
        list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, i, -1, -1, -1, -1);
    PURB urb = USBD_CreateConfigurationRequestEx(c, list);
    EXPECT_NE(urb, nullptr);
    if (!urb) return -1;
    EXPECT_EQ(Submit(host.LowerDevice(), urb), STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    EXPECT_EQ(info->NumberOfPipes, 4u);
    EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ((&info->Pipes[0] + 2)->EndpointAddress & 0x80, 0);  // pipe 2 is OUT
    // The information lives inside the URB, which is freed below, so its Length bytes, pipes
    // included, are copied out first to seed each interface request.
    std::vector<uint8_t> iface(reinterpret_cast<uint8_t*>(info),
                               reinterpret_cast<uint8_t*>(info) + info->Length);
    USBD_CONFIGURATION_HANDLE handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePoolWithTag(urb, USBD_REQUEST_POOL_TAG);
    for (UCHAR alt = 1; alt <= 3; ++alt) {
        // Elements of eight bytes give the URB its alignment; dividing by 8 and adding 2 rounds
        // the size up with room to spare.
        std::vector<uint64_t> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(4) / 8 + 2, 0);
        PURB sel = reinterpret_cast<PURB>(storage.data());
        std::memcpy(&sel->UrbSelectInterface.Interface, iface.data(), iface.size());
        // The macro fills in the header, handle, interface number and setting but not the pipe
        // entries, which is why the copy above has to come first.
        UsbBuildSelectInterfaceRequest(sel, USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(4)), handle, 0,
                                       alt);
        if (NT_SUCCESS(Submit(host.LowerDevice(), sel))) {
            EXPECT_EQ(cam.AlternateSetting(), alt);
            return alt;
        }
    }
    return 0;
}

TEST(EmulatorDescriptors, TryingOneTwoThreePicksTheLargestThatFits)
{
    // An expected 0 means that all three settings were refused. High speed with 2100 refuses
    // setting 1 and admits setting 2; with 1000 even setting 3 is too large. A budget of 0 admits
    // setting 1 at both speeds, so it does not act as a limit of zero bytes.
    struct Case {
        BusSpeed speed;
        uint32_t budget;
        int expected;
    } cases[] = {
        {BusSpeed::High, 0, 1},    {BusSpeed::High, 3100, 1}, {BusSpeed::High, 2100, 2},
        {BusSpeed::High, 1100, 3}, {BusSpeed::High, 1000, 0}, {BusSpeed::Full, 0, 1},
        {BusSpeed::Full, 800, 2},  {BusSpeed::Full, 530, 3},  {BusSpeed::Full, 500, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PickSetting(c.speed, c.budget), c.expected)
            << (c.speed == BusSpeed::High ? "high " : "full ") << c.budget;
}

}  // namespace

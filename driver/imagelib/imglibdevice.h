// The image library's only way to the device: two register-write functions,
// reached through a table that comes with the opaque device handle the
// library is given at creation. The minidriver fills the table with its own
// register access functions; a tool such as `lumacap convert` fills it with
// recording functions, so one program can hold both.
#pragma once

#include "platform/kernel/ntbase.h"

struct ImageLibraryDevice;

// Writes one byte to a 16-bit ASIC register.
typedef NTSTATUS ImgLibWriteAsicRegisterFn(ImageLibraryDevice* Device, USHORT Register,
                                           UCHAR Value);
// Writes a 16-bit value to an 8-bit register of the sensor at `BusAddress` (0xBA).
typedef NTSTATUS ImgLibWriteSensorRegisterFn(ImageLibraryDevice* Device, UCHAR BusAddress,
                                             UCHAR Register, USHORT Value);

struct ImageLibraryDeviceWriters {
    ImgLibWriteAsicRegisterFn* WriteAsicRegister;
    ImgLibWriteSensorRegisterFn* WriteSensorRegister;
};

// The device handle. Opaque to the library except for its first member; the
// owner embeds it at the start of its own state block and finds that block
// again from the pointer the library passes back.
struct ImageLibraryDevice {
    const ImageLibraryDeviceWriters* Writers;
};

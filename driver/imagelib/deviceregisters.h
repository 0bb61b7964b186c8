// The device registers the library writes by name, and the two wrappers
// over the device's writer table (imglibdevice.h) that every write goes
// through. The fixed programming sequences (formatprogramming.cpp) write
// further registers by address.
#pragma once

#include "driver/imagelib/imglibdevice.h"
#include "platform/kernel/ntbase.h"

// Sensor bus address and the registers the exposure and white-balance steps
// touch.
#define IMGLIB_SENSOR_BUS_ADDRESS 0xBA
#define IMGLIB_SENSOR_PAGE_REGISTER 0xF0
#define IMGLIB_SENSOR_SHUTTER_REGISTER 0x09
#define IMGLIB_SENSOR_GAIN_REGISTER 0x35
#define IMGLIB_ASIC_CLOCK_SELECT 0x8180
#define IMGLIB_ASIC_CLOCK_DIVIDER 0x8181
#define IMGLIB_ASIC_RED_GAIN 0x8014
#define IMGLIB_ASIC_GREEN_GAIN 0x8015
#define IMGLIB_ASIC_BLUE_GAIN 0x8016
#define IMGLIB_CLOCK_SELECT_VALUE 9

// Thin wrappers over the device's writer table.
inline VOID ImgLibWriteAsic(ImageLibraryDevice* Device, USHORT Register, UCHAR Value)
{
    // The library does not check register-write results.
    (void)Device->Writers->WriteAsicRegister(Device, Register, Value);
}

inline VOID ImgLibWriteSensor(ImageLibraryDevice* Device, UCHAR Register, USHORT Value)
{
    (void)Device->Writers->WriteSensorRegister(Device, IMGLIB_SENSOR_BUS_ADDRESS, Register, Value);
}

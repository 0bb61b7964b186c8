// Register sequences: device initialisation, raw path and compressed path.
//
// Each sequence is a table of writes run in order. A write either carries its
// value or names a context field (clock select, clock divider, shutter,
// sensor gain, compression level) whose current value is written, or, in the
// compressed path's ASIC block, one of the block's two parameters.
#include "driver/imagelib/formatprogramming.h"

#include "driver/imagelib/deviceregisters.h"

namespace {

// ---------------------------------------------------------------------------
// Sequence records
// ---------------------------------------------------------------------------

enum WriteTarget : UCHAR { TargetAsic, TargetSensor };

enum WriteSource : UCHAR {
    SourceLiteral,
    SourceClockSelect,
    SourceClockDivider,
    SourceShutter,
    SourceSensorGain,
    SourceCompressionLevel,
    SourceBlockFirst,   // first parameter of the compressed path's ASIC block
    SourceBlockSecond,  // second parameter
};

struct RegisterWrite {
    WriteTarget Target;
    WriteSource Source;
    USHORT Register;
    USHORT Value;  // for SourceLiteral
};

// Register tables are laid out several writes to a line, as they are read.
// clang-format off
#define A(reg, value) {TargetAsic, SourceLiteral, 0x##reg, 0x##value}
#define S(reg, value) {TargetSensor, SourceLiteral, 0x##reg, 0x##value}
#define AF(reg, source) {TargetAsic, source, 0x##reg, 0}
#define SF(reg, source) {TargetSensor, source, 0x##reg, 0}

// The sensor block, the same on both paths.
const RegisterWrite kSensorBlock[] = {
    S(0D, 0001), S(0D, 0000), S(01, 0009), S(02, 0010), S(03, 01E3), S(04, 0288), S(05, 001E),
    S(06, 0010), S(07, 0002), SF(09, SourceShutter), S(0A, 0000), S(0B, 0000), S(0C, 0000),
    S(1E, B000), S(20, B080), S(27, 0024), S(2B, 0040), S(2C, 0050), S(2D, 0048), S(2E, 0040),
    S(31, 0000), S(32, 0000), SF(35, SourceSensorGain), S(41, 00D1), S(42, 0882), S(58, 0038),
    S(59, 0703), S(5B, 0000), S(5C, 0000), S(5D, 0000), S(5E, 0000), S(5F, A31D), S(62, 0418),
    S(60, 0000), S(61, 0000), S(63, 0000), S(64, 0000), S(31, 0000), S(3D, 068F), S(34, 0100),
    S(40, 01E0), S(30, 0005),
};

// Both paths end their own part with the running clock, exposure and
// compression values and the same four closing writes.
const RegisterWrite kRunningValues[] = {
    AF(8180, SourceClockSelect), AF(8181, SourceClockDivider), SF(09, SourceShutter),
    SF(35, SourceSensorGain), AF(8163, SourceCompressionLevel), A(8057, 0A), A(8058, 00),
    A(8059, 00), A(805A, 00),
};

// Device initialisation (ImgLibInitDevice).
const RegisterWrite kDeviceInit[] = {
    A(8100, 11), A(806A, 00), A(FE4, BB), A(FFE, 00), A(FFF, 04), A(8177, 00), A(8180, 09),
    A(8181, 00), A(818A, 0C), A(818B, 00), A(8182, 0C), A(8183, 00), A(8186, 0C), A(8187, 00),
    A(8188, 0C), A(8189, 00), A(8184, 09), A(8185, 02), A(8000, 60), A(FE2, 01), A(FE4, 02),
    A(8153, 50), A(801B, 00), A(8017, 04), A(801C, FF), A(801D, FF), A(8000, 20), A(8147, 10),
    A(8000, 60), A(8000, 48), A(8162, 1B), A(8162, 0A), A(818A, C0), A(818B, 00), A(8182, 09),
    A(8183, 02), A(818A, 00), A(818B, 00), A(8186, 00), A(8187, 00), A(8188, 00), A(8189, 00),
    A(8001, 00), A(8002, E3), A(8003, 00), A(8004, 87), A(8005, 01), A(8006, 02), A(8007, 51),
    A(8182, 00), A(8183, 00), A(8008, 9F), A(8009, 77), A(800A, 00), A(8160, A0), A(8161, 78),
    A(8034, 00), A(8050, 00), A(8051, 00), A(8052, 00), A(FE4, EE), A(8180, 00), A(8181, 00),
    A(8176, 07), A(8177, 00), A(8147, 90), A(8000, 68), A(806A, 00), A(818A, 00), A(818B, 00),
    A(8182, 00), A(8183, 00), A(8186, 00), A(8187, 00), A(8188, 00), A(8189, 00), A(8100, 00),
    A(806A, F0), A(8000, 68), A(8100, 00), A(8172, EC), A(8174, 50), A(8173, F4), A(8175, 0A),
};

// Raw path, before the sensor block.
const RegisterWrite kRawPathHead[] = {
    A(FE2, 01), A(8153, 50), A(8017, 04), A(8018, FF), A(8019, FF), A(801A, FF), A(801B, 00),
    A(801C, FF), A(801D, FF), A(8000, 20), A(8147, 10), A(8000, 60), A(8000, 48), A(8162, 0A),
    A(8162, 0A), A(818A, C0), A(818B, 00), A(8182, 09), A(8183, 02), A(818A, 00), A(818B, 00),
    A(8186, 00), A(8187, 00), A(8188, 00), A(8189, 00), A(8100, 11), A(806A, 00), A(8182, 0C),
    A(8183, 02), AF(8180, SourceClockSelect), AF(8181, SourceClockDivider), A(8001, 02),
    A(8002, E1), A(8003, 02), A(8004, 81), A(8005, 01), A(8006, 02), A(8007, 50), A(8008, 4F),
    A(8009, 3B), A(800A, 00), A(8160, 50), A(8161, 3C), A(8034, 00), A(8050, 00), A(8051, 00),
    A(8052, 00), A(8172, EC), A(8174, 50), A(8173, F4), A(8175, 0A),
};

// The compressed path's ASIC block, written twice with (80, 35) and (0F, 01).
const RegisterWrite kCompressedAsicBlock[] = {
    A(8100, 11), AF(806A, SourceBlockFirst), AF(8180, SourceClockSelect),
    AF(8181, SourceClockDivider), A(800B, 00), A(8010, 00), A(800F, 00), A(8062, 00),
    AF(FE2, SourceBlockSecond), A(FE4, 00), A(8035, 00), A(8036, 00), A(8037, 00), A(8038, 00),
    A(FAB, 00), A(FAC, 00), A(FAD, 00), A(FAE, 00), A(FAF, 00), A(FA6, 00), A(FA7, 00), A(FA8, 00),
    A(FA9, 00), A(FAA, 00), A(8153, 50), A(8000, 20), A(8147, 10), A(8017, 04), A(8018, FF),
    A(8019, FF), A(801A, FF), A(801B, 00), A(801C, FF), A(801D, FF), A(8001, 02), A(8002, E1),
    A(8003, 02), A(8004, 81), AF(8005, SourceBlockSecond), A(8006, 02), A(8007, 50), A(8014, 40),
    A(8015, 40), A(8016, 40), A(8050, 08), A(8051, 08), A(8052, 08), A(8008, 4F), A(8009, 3B),
    A(800A, 00), A(8160, 50), A(8161, 3C), A(8034, 00), A(818A, 0C), A(818B, 00), A(8182, 0C),
    A(8183, 00), A(8186, 0C), A(8187, 00), A(8188, 0C), A(8189, 00), A(8186, 0C), A(8187, 00),
    A(8188, 0C), A(8189, 00), A(8162, 02), A(8162, 01), A(8162, 19), A(8000, 60), A(8000, 40),
    A(8147, 00),
};

// Between the compressed path's first ASIC block and the sensor block.
const RegisterWrite kBeforeSensorBlock[] = {
    A(8172, EC), A(8174, 50), A(8173, F4), A(8175, 0A),
};

const RegisterWrite kCompressedAfterSecondBlock[] = {
    A(8066, 68), A(8067, 68), A(8016, 52), A(8014, 4C),
};

const RegisterWrite kCompressedTail[] = {
    A(8065, 40), A(8066, 40), A(8067, 40),
};

#undef A
#undef S
#undef AF
#undef SF
// clang-format on

// Values written 33 times each to A8011, A8012 and A8013: a descending ramp
// in steps of 16 from 0xF8, then from 0xFF in steps of 16 down to 0.
const UCHAR kCompressedRamp[] = {
    0xF8, 0xE8, 0xD8, 0xC8, 0xB8, 0xA8, 0x98, 0x88, 0x78, 0x68, 0x58,
    0x48, 0x38, 0x28, 0x18, 0x08, 0xFF, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0,
    0xA0, 0x90, 0x80, 0x70, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00,
};
static_assert(sizeof(kCompressedRamp) == 33, "ramp has 33 values");

const USHORT kRampRegisters[] = {0x8011, 0x8012, 0x8013};

#define IMGLIB_COUNT(table) (sizeof(table) / sizeof((table)[0]))

static_assert(IMGLIB_COUNT(kSensorBlock) == 42, "sensor block has 42 writes");
static_assert(IMGLIB_COUNT(kDeviceInit) == 84, "initialisation has 84 writes");
static_assert(IMGLIB_COUNT(kRawPathHead) + IMGLIB_COUNT(kSensorBlock) +
                      IMGLIB_COUNT(kRunningValues) ==
                  102,
              "raw path has 102 writes");
static_assert(2 * IMGLIB_COUNT(kCompressedAsicBlock) + IMGLIB_COUNT(kBeforeSensorBlock) +
                      IMGLIB_COUNT(kSensorBlock) + IMGLIB_COUNT(kCompressedAfterSecondBlock) +
                      3 * sizeof(kCompressedRamp) + IMGLIB_COUNT(kRunningValues) +
                      IMGLIB_COUNT(kCompressedTail) ==
                  303,
              "compressed path has 303 writes");

// ---------------------------------------------------------------------------
// Running a sequence
// ---------------------------------------------------------------------------

USHORT ValueOf(const RegisterWrite& write, const ImageLibraryContext* Context, UCHAR first,
               UCHAR second)
{
    switch (write.Source) {
        case SourceClockSelect:
            return Context->ClockSelect;
        case SourceClockDivider:
            return Context->ClockDivider;
        case SourceShutter:
            return Context->Shutter;
        case SourceSensorGain:
            return Context->SensorGain;
        case SourceCompressionLevel:
            return static_cast<USHORT>(Context->CompressionLevel);
        case SourceBlockFirst:
            return first;
        case SourceBlockSecond:
            return second;
        case SourceLiteral:
            break;
    }
    return write.Value;
}

NTSTATUS WriteOne(ImageLibraryDevice* Device, const RegisterWrite& write, USHORT value)
{
    if (write.Target == TargetAsic) {
        return Device->Writers->WriteAsicRegister(Device, write.Register,
                                                  static_cast<UCHAR>(value));
    }
    return Device->Writers->WriteSensorRegister(Device, IMGLIB_SENSOR_BUS_ADDRESS,
                                                static_cast<UCHAR>(write.Register), value);
}

// A write the device failed or never answered is sent once more: these
// sequences take the sensor out of reset and set the stream going, and one
// lost write would leave a capture that runs without ever sending a frame.
// Nothing else is checked (a vanished device fails both at once).
VOID RunSequence(ImageLibraryDevice* Device, const RegisterWrite* writes, SIZE_T count,
                 const ImageLibraryContext* Context, UCHAR first = 0, UCHAR second = 0)
{
    for (SIZE_T i = 0; i < count; ++i) {
        const USHORT value = Context ? ValueOf(writes[i], Context, first, second) : writes[i].Value;
        if (!NT_SUCCESS(WriteOne(Device, writes[i], value))) WriteOne(Device, writes[i], value);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

VOID WriteDeviceInitSequence(ImageLibraryDevice* Device)
{
    RunSequence(Device, kDeviceInit, IMGLIB_COUNT(kDeviceInit), nullptr);
}

VOID WriteRawPathSequence(ImageLibraryDevice* Device, const ImageLibraryContext* Context)
{
    RunSequence(Device, kRawPathHead, IMGLIB_COUNT(kRawPathHead), Context);
    RunSequence(Device, kSensorBlock, IMGLIB_COUNT(kSensorBlock), Context);
    RunSequence(Device, kRunningValues, IMGLIB_COUNT(kRunningValues), Context);
}

VOID WriteCompressedPathSequence(ImageLibraryDevice* Device, const ImageLibraryContext* Context)
{
    RunSequence(Device, kCompressedAsicBlock, IMGLIB_COUNT(kCompressedAsicBlock), Context, 0x80,
                0x35);
    RunSequence(Device, kBeforeSensorBlock, IMGLIB_COUNT(kBeforeSensorBlock), Context);
    RunSequence(Device, kSensorBlock, IMGLIB_COUNT(kSensorBlock), Context);
    RunSequence(Device, kCompressedAsicBlock, IMGLIB_COUNT(kCompressedAsicBlock), Context, 0x0F,
                0x01);
    RunSequence(Device, kCompressedAfterSecondBlock, IMGLIB_COUNT(kCompressedAfterSecondBlock),
                Context);
    // All 33 ramp values go to one register before the next register starts.
    for (USHORT reg : kRampRegisters) {
        for (UCHAR value : kCompressedRamp) ImgLibWriteAsic(Device, reg, value);
    }
    RunSequence(Device, kRunningValues, IMGLIB_COUNT(kRunningValues), Context);
    RunSequence(Device, kCompressedTail, IMGLIB_COUNT(kCompressedTail), Context);
}

VOID WriteColourMatrix(ImageLibraryDevice* Device, const ImageLibraryContext* Context)
{
    for (int i = 0; i < 9; ++i) {
        ImgLibWriteAsic(Device, static_cast<USHORT>(0x8044 + i),
                        static_cast<UCHAR>(Context->ColorMatrix[i]));
    }
}

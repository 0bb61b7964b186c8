/*
 * Supplies the two register-write callbacks that the library reaches through its device handle,
 * and appends each write to the recorder embedding that handle. Constructing a recorder installs
 * the callbacks; LibraryUnderTest then creates a library handle over it and destroys it while the
 * recorder is still alive.
 */
#include "tests/driver/imagelib/registerrecorder.h"

#include <cstddef>
#include <cstdio>

#include "driver/imagelib/imglibcontext.h"

namespace imglibtest {
namespace {

RegisterRecorder* RecorderOf(ImageLibraryDevice* device)
{
    // Valid only for a Device that is a member of a RegisterRecorder; a free-standing handle would
    // yield a pointer to unrelated memory.
    return reinterpret_cast<RegisterRecorder*>(reinterpret_cast<char*>(device) -
                                               offsetof(RegisterRecorder, Device));
}

NTSTATUS RecordAsic(ImageLibraryDevice* device, USHORT reg, UCHAR value)
{
    RecorderOf(device)->Writes.push_back({false, reg, value});
    return STATUS_SUCCESS;
}

NTSTATUS RecordSensor(ImageLibraryDevice* device, UCHAR busAddress, UCHAR reg, USHORT value)
{
    RegisterRecorder* recorder = RecorderOf(device);
    recorder->Writes.push_back({true, reg, value});
    // Grows with sensor writes only, so its indexes don't line up with those of Writes.
    recorder->SensorBusAddresses.push_back(busAddress);
    return STATUS_SUCCESS;
}

const ImageLibraryDeviceWriters kRecordingWriters = {RecordAsic, RecordSensor};

}  // namespace

std::string ToString(const RegisterWriteRecord& write)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%c%X=%X", write.Sensor ? 'S' : 'A', write.Register,
                  write.Value);
    return text;
}

RegisterRecorder::RegisterRecorder()
{
    Device.Writers = &kRecordingWriters;
}

LibraryUnderTest::LibraryUnderTest()
{
    ImgLibCreate(Recorder.device(), &Handle);
}

LibraryUnderTest::~LibraryUnderTest()
{
    ImgLibDestroy(Recorder.device(), &Handle);
}

ImageLibraryContext* LibraryUnderTest::context() const
{
    return Handle ? Handle->Context : nullptr;
}

long LibraryUnderTest::SetFormat(int busSpeed, int format, int width, int height, int rate,
                                 int packetSize, int level)
{
    const LibraryFormatRequest request = {busSpeed, format, width, height, rate, packetSize, level};
    // Clearing first makes index 0 the first write of this call.
    Recorder.Writes.clear();
    Recorder.SensorBusAddresses.clear();
    return ImgLibSetFormat(Recorder.device(), &Handle, &request);
}

}  // namespace imglibtest

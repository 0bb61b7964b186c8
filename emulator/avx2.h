// Whether the processor runs the emulator's AVX2 forms (the sensor's exposure
// and the compressed encoder); their plain forms run everywhere.
#pragma once

namespace emulator {

inline bool ProcessorHasAvx2()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace emulator

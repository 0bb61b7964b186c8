// Choice of the vector level: detected once, on first use; a test or a
// benchmark may force another. The level is kept in one word that is read
// and written atomically, so a caller on another thread sees either the old
// or the new choice, never a torn one.
#include "driver/imagelib/imglibsimd.h"

namespace {

// -1 until the first call detects the processor.
LONG g_simdLevel = -1;

ImgLibSimdLevel DetectBestLevel()
{
#if IMGLIB_HAVE_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return ImgLibSimdAvx2;
#endif
    return ImgLibSimdVector128;
}

ImgLibSimdLevel BestLevel()
{
    // Detection has no side effects, so two first callers may both run it.
    static LONG best = -1;
    LONG level = __atomic_load_n(&best, __ATOMIC_RELAXED);
    if (level < 0) {
        level = DetectBestLevel();
        __atomic_store_n(&best, level, __ATOMIC_RELAXED);
    }
    return static_cast<ImgLibSimdLevel>(level);
}

}  // namespace

bool ImgLibSimdLevelSupported(ImgLibSimdLevel Level)
{
    return Level >= ImgLibSimdScalar && Level <= BestLevel();
}

ImgLibSimdLevel ImgLibActiveSimdLevel()
{
    LONG level = __atomic_load_n(&g_simdLevel, __ATOMIC_RELAXED);
    if (level < 0) {
        level = BestLevel();
        __atomic_store_n(&g_simdLevel, level, __ATOMIC_RELAXED);
    }
    return static_cast<ImgLibSimdLevel>(level);
}

ImgLibSimdLevel ImgLibForceSimdLevel(ImgLibSimdLevel Level)
{
    const ImgLibSimdLevel previous = ImgLibActiveSimdLevel();
    LONG level = Level;
    if (level < ImgLibSimdScalar) level = ImgLibSimdScalar;
    if (level > BestLevel()) level = BestLevel();
    __atomic_store_n(&g_simdLevel, level, __ATOMIC_RELAXED);
    return previous;
}

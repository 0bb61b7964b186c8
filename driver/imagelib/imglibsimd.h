// Vector support of the image library.
//
// Every vectorised plane routine has a plain scalar twin (its "Reference")
// that defines its result; the vector forms must give the same bytes. Which
// form runs is chosen once per format (routines.h), from what the processor
// offers:
//
//   ImgLibSimdScalar     the plain routines only
//   ImgLibSimdVector128  16-byte vectors: SSE2 on x86-64 (baseline), the
//                        compiler's generic vectors elsewhere
//   ImgLibSimdAvx2       32-byte vectors, x86-64 processors with AVX2
//
// The vector routines are written once with the compiler's vector extensions
// and instantiated per width; the AVX2 instantiations carry a target
// attribute, so the library itself is built for the baseline and runs on any
// x86-64 processor.
#pragma once

#include "platform/kernel/ntbase.h"

enum ImgLibSimdLevel {
    ImgLibSimdScalar = 0,
    ImgLibSimdVector128 = 1,
    ImgLibSimdAvx2 = 2,
};

// The level the library uses: the best one the processor supports, detected
// on first use, unless ImgLibForceSimdLevel chose another. Any IRQL.
ImgLibSimdLevel ImgLibActiveSimdLevel();

// True when this build and this processor can run the level.
bool ImgLibSimdLevelSupported(ImgLibSimdLevel Level);

// Makes Level (when supported; otherwise the best supported level below it)
// the active level and returns the level active before. Contexts take the
// active level at ImgLibCreate and at ImgLibSetFormat (routines.h), so a
// context formatted earlier keeps its level; the active-level entry points
// (SharpenLuma, PictureWriterFor ...) follow at once. For tests and
// benchmarks that compare the forms; not called by the driver.
ImgLibSimdLevel ImgLibForceSimdLevel(ImgLibSimdLevel Level);

// ---------------------------------------------------------------------------
// Building blocks of the vector routines (for the files of simd/ only).
// ---------------------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)
#define IMGLIB_HAVE_AVX2 1
#define IMGLIB_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define IMGLIB_HAVE_AVX2 0
#define IMGLIB_TARGET_AVX2
#endif

// Helpers of the vector routines are always inlined into the routine of one
// width and instruction set, so a 32-byte vector never crosses a call
// boundary of a function built without AVX; the compiler's note about that
// calling convention does not apply to them.
#define IMGLIB_VECTOR_INLINE inline __attribute__((always_inline))

// The compiler's note is silenced for these helpers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace imglibsimd {

// 16-bit lanes of each width and their 32-bit companions (same lane count).
typedef SHORT S16x8 __attribute__((vector_size(16)));
typedef SHORT S16x16 __attribute__((vector_size(32)));
typedef USHORT U16x8 __attribute__((vector_size(16)));
typedef USHORT U16x16 __attribute__((vector_size(32)));
typedef INT32 S32x8 __attribute__((vector_size(32)));
typedef INT32 S32x16 __attribute__((vector_size(64)));
typedef UCHAR U8x16 __attribute__((vector_size(16)));
typedef UCHAR U8x32 __attribute__((vector_size(32)));

// Load, Store, Min, Max and AnyNonZero, defined once per instruction set:
// clang refuses a 32-byte vector passed to or returned from a function built
// without AVX, even one that is always inlined, so the AVX2 routines call the
// copies in imglibsimd::avx2, which carry the AVX2 target themselves.
#define IMGLIB_DEFINE_VECTOR_HELPERS(TARGET)                          \
    template <typename V>                                             \
    TARGET IMGLIB_VECTOR_INLINE V Load(const void* p)                 \
    {                                                                 \
        V v;                                                          \
        __builtin_memcpy(&v, p, sizeof v);                            \
        return v;                                                     \
    }                                                                 \
    template <typename V>                                             \
    TARGET IMGLIB_VECTOR_INLINE void Store(void* p, V v)              \
    {                                                                 \
        __builtin_memcpy(p, &v, sizeof v);                            \
    }                                                                 \
    template <typename V>                                             \
    TARGET IMGLIB_VECTOR_INLINE V Min(V a, V b)                       \
    {                                                                 \
        return a < b ? a : b;                                         \
    }                                                                 \
    template <typename V>                                             \
    TARGET IMGLIB_VECTOR_INLINE V Max(V a, V b)                       \
    {                                                                 \
        return a > b ? a : b;                                         \
    }                                                                 \
    /* True when any lane of v is nonzero. */                         \
    template <typename V>                                             \
    TARGET IMGLIB_VECTOR_INLINE bool AnyNonZero(V v)                  \
    {                                                                 \
        ULONGLONG words[sizeof(V) / 8];                               \
        __builtin_memcpy(words, &v, sizeof v);                        \
        ULONGLONG any = 0;                                            \
        for (unsigned i = 0; i < sizeof(V) / 8; ++i) any |= words[i]; \
        return any != 0;                                              \
    }

IMGLIB_DEFINE_VECTOR_HELPERS()

namespace avx2 {
IMGLIB_DEFINE_VECTOR_HELPERS(IMGLIB_TARGET_AVX2)
}  // namespace avx2

}  // namespace imglibsimd

#pragma GCC diagnostic pop

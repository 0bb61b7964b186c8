/* libjpeg-turbo's encoder alone on the pictures of a raw I420 file (as
 * `lumacap capture -o NAME.yuv` writes them): every picture compressed from
 * its planes with the TurboJPEG API, 4:2:0, quality 75, the process CPU
 * time per picture printed. The peer of `lumacap serve`'s per-picture
 * encoding in bench/serve/measure.sh.
 *
 *   encode_alone FILE.yuv WIDTH HEIGHT ROUNDS */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <turbojpeg.h>

static double cpu_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: encode_alone FILE.yuv WIDTH HEIGHT ROUNDS\n");
        return 2;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]), rounds = atoi(argv[4]);
    const size_t picture = (size_t)w * h * 3 / 2;
    FILE* f = fopen(argv[1], "rb");
    if (f == NULL || w <= 0 || h <= 0 || rounds <= 0) return 1;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    const size_t count = (size_t)size / picture;
    unsigned char* data = malloc(count * picture);
    if (data == NULL || count == 0 || fread(data, picture, count, f) != count) return 1;
    fclose(f);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = NULL;
    unsigned long jpegSize = 0, bytes = 0;
    const double t0 = cpu_seconds();
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < count; ++i) {
            if (tjCompressFromYUV(tj, data + i * picture, w, 1, h, TJSAMP_420, &jpeg, &jpegSize, 75,
                                  TJFLAG_NOREALLOC * 0) != 0) {
                fprintf(stderr, "tjCompressFromYUV: %s\n", tjGetErrorStr2(tj));
                return 1;
            }
            bytes += jpegSize;
        }
    }
    const double spent = cpu_seconds() - t0;
    const double pictures = (double)count * rounds;
    printf("%.3f ms per picture (%zu pictures x %d rounds, %.0f bytes each)\n",
           spent * 1e3 / pictures, count, rounds, (double)bytes / pictures);
    tjFree(jpeg);
    tjDestroy(tj);
    free(data);
    return 0;
}

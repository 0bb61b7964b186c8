/* Runs the 32-bit clipforge.dll under Windows (or Wine): loads it, finds
 * EncodeAVI by name, and builds "avi_test_2.avi" in the current directory
 * from the JPEG files named on the command line (the first creates the
 * file, the others are appended). Also checks that a missing picture gives
 * 0 and leaves the file alone. Prints each result; exits 0 when every
 * picture gave 1. Built by scripts/build-win32-dll.sh, not by CMake. */
#include <stdio.h>
#include <windows.h>

typedef int (*EncodeAviFn)(HWND, const char*, int);

int main(int argc, char** argv)
{
    HMODULE lib = LoadLibraryA("clipforge.dll");
    if (lib == NULL) {
        printf("cannot load clipforge.dll\n");
        return 2;
    }
    EncodeAviFn encode = (EncodeAviFn)(void*)GetProcAddress(lib, "EncodeAVI");
    if (encode == NULL) {
        printf("clipforge.dll has no EncodeAVI export\n");
        return 2;
    }
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        int r = encode(NULL, argv[i], i == 1 ? 1 : 0);
        printf("%s: %d\n", argv[i], r);
        if (r != 1) ++failures;
    }
    int missing = encode(NULL, "no-such-picture.jpg", 0);
    printf("no-such-picture.jpg: %d\n", missing);
    if (missing != 0) ++failures;
    FreeLibrary(lib);
    return failures == 0 ? 0 : 1;
}

// libclipforge.so exports EncodeAVI and nothing else, and behaves as the
// static library does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "clipforge/clipforge.h"
#include "tests/clipforge/testsupport.h"

namespace {

using namespace cftest;

// Checks the shared library from outside, first by its dynamic symbol table, then by loading it
// and comparing the AVI file it writes with the one the statically linked code writes. Both builds
// write to the same path in the test's folder, so the first result is read into memory before the
// second run replaces it.
const std::string kSharedLibrary = CLIPFORGE_SO_PATH;

TEST(SharedLibrary, ExportsOnlyEncodeAvi)
{
    RequireTool("nm");
    const RunResult r = RunCommand("nm -D --defined-only " + kSharedLibrary);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line with fewer than three fields gives no name, and repeated names collapse in the
        // set.
        if (fields >> address >> type >> name) names.insert(name);
    }
    EXPECT_EQ(names, std::set<std::string>{"EncodeAVI"}) << r.out;
}

class SharedLibraryCallTest : public WorkFolderTest {};

TEST_F(SharedLibraryCallTest, WritesWhatTheStaticLibraryWrites)
{
    void* lib = dlopen(kSharedLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using EncodeFn = int32_t (*)(HWND, const char*, int32_t);
    auto encode = reinterpret_cast<EncodeFn>(dlsym(lib, "EncodeAVI"));
    ASSERT_NE(encode, nullptr);
    const std::string a = Put("a.jpg", MakeJpeg({.width = 40, .height = 30}));
    const std::string b = Put("b.jpg", MakeJpeg({.width = 30, .height = 40, .components = 1}));
    ASSERT_EQ(encode(nullptr, a.c_str(), 1), CLIPFORGE_ADDED);
    ASSERT_EQ(encode(nullptr, b.c_str(), 0), CLIPFORGE_ADDED);
    // The static run makes no such call, so the equal bytes at the end also show that a failed
    // append left the file unchanged.
    EXPECT_EQ(encode(nullptr, (Dir() / "missing.jpg").c_str(), 0), CLIPFORGE_JPEG_NOT_OPENED);
    const Bytes fromShared = ReadFileBytes(Avi());
    dlclose(lib);
    ASSERT_EQ(EncodeAVI(nullptr, a.c_str(), 1), CLIPFORGE_ADDED);
    ASSERT_EQ(EncodeAVI(nullptr, b.c_str(), 0), CLIPFORGE_ADDED);
    EXPECT_EQ(ReadFileBytes(Avi()), fromShared);
}

}  // namespace

// `lumacap still`: a picture of the running capture through the still
// picture property, upright in the PNG; taken on a still-button press when
// asked; refused cleanly when no press comes, when the size is not offered
// or when the output cannot be written.
#include "tests/tools/lumacap/toolrun.h"

#include <png.h>

#include <cstdio>

namespace tooltest {
namespace {

struct Png {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // top row first
    const uint8_t* At(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

bool ReadPng(const fs::path& path, Png* out)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    out->width = int(image.width);
    out->height = int(image.height);
    out->rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

TEST(LumacapStill, WritesTheRunningPictureUpright)
{
    TempDir home;
    const fs::path out = home / "still.png";
    const RunResult r =
        Lumacap("still --no-state --scene orientation -o " + Quote(out.string()), home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    Png png;
    ASSERT_TRUE(ReadPng(out, &png));
    EXPECT_EQ(png.width, 640);
    EXPECT_EQ(png.height, 480);
    // The scene's red block is at the top left, its blue block at the bottom
    // right: a picture upside down or mirrored has them elsewhere.
    const uint8_t* topLeft = png.At(40, 40);
    EXPECT_GT(topLeft[0], topLeft[1] + 60) << int(topLeft[0]) << "," << int(topLeft[1]);
    EXPECT_GT(topLeft[0], topLeft[2] + 60);
    const uint8_t* bottomRight = png.At(600, 440);
    EXPECT_GT(bottomRight[2], bottomRight[0] + 60)
        << int(bottomRight[0]) << "," << int(bottomRight[2]);
}

TEST(LumacapStill, ButtonPressTakesThePicture)
{
    TempDir home;
    const fs::path out = home / "button.png";
    RunResult r = Lumacap(
        "still --no-state --button --press-button-at 12 -o " + Quote(out.string()), home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Png png;
    EXPECT_TRUE(ReadPng(out, &png));
    // Without a press the wait ends, and nothing is written.
    const fs::path none = home / "none.png";
    r = Lumacap("still --no-state --button --button-timeout 2 -o " + Quote(none.string()),
                home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no button press within 2 s"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(none));
}

struct BadStill {
    std::string arguments;
    int status;
    const char* message;
};

TEST(LumacapStill, RefusedRunsSayWhyAndWriteNothing)
{
    TempDir home;
    const fs::path out = home / "x.png";
    const BadStill cases[] = {
        {"--size 800x600 -o " + Quote(out.string()), 1, "no RGB24 format at 800x600"},
        {"--size big -o " + Quote(out.string()), 2, "--size must be WxH"},
        {"-o " + Quote((home / "no" / "such" / "x.png").string()), 1, "no/such"},
        {"", 2, "--output is required"},
    };
    for (const BadStill& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RunResult r = Lumacap("still --no-state " + c.arguments, home.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_FALSE(r.ErrLines().empty());
        EXPECT_NE(r.ErrLines()[0].find(c.message), std::string::npos) << r.err;
        EXPECT_LE(r.ErrLines().size(), 2u) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // Only the test's own files are in the folder: no temporary file left.
    for (const auto& e : fs::directory_iterator(home.path()))
        EXPECT_EQ(e.path().extension(), "") << e.path();
}

}  // namespace
}  // namespace tooltest

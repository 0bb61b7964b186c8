// Real clients read what EncodeAVI writes: ffprobe sees an mjpeg video
// stream with the right frame count and a pcm_u8 audio stream, ffmpeg
// decodes every frame, and for pictures that use the fixed tables
// libjpeg-turbo decodes each frame to exactly the input's picture.
#include <gtest/gtest.h>

#include <sstream>

#include "clipforge/clipforge.h"
#include "tests/clipforge/testsupport.h"

namespace {

using namespace cftest;

class RealClientsTest : public WorkFolderTest {
protected:
    // Builds "avi_test_2.avi" from `pictures`, one EncodeAVI call each.
    void Build(const std::vector<Bytes>& pictures)
    {
        for (size_t i = 0; i < pictures.size(); ++i) {
            const std::string path = Put("p" + std::to_string(i) + ".jpg", pictures[i]);
            ASSERT_EQ(EncodeAVI(nullptr, path.c_str(), i == 0 ? 1 : 0), CLIPFORGE_ADDED)
                << "picture " << i;
        }
    }

    void ExpectStreams(size_t frames)
    {
        RequireTool("ffprobe");
        const RunResult r = RunCommand(
            "ffprobe -v error -count_frames -show_entries "
            "stream=codec_type,codec_name,nb_read_frames -of csv=p=0 " +
            Avi().string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::istringstream lines(r.out);
        std::string video, audio;
        std::getline(lines, video);
        std::getline(lines, audio);
        EXPECT_EQ(video, "mjpeg,video," + std::to_string(frames));
        EXPECT_EQ(audio.rfind("pcm_u8,audio,", 0), 0u) << audio;
    }

    void ExpectFfmpegDecodesEveryFrame(size_t frames)
    {
        RequireTool("ffmpeg");
        const RunResult r =
            RunCommand("ffmpeg -nostdin -v error -i " + Avi().string() + " -map 0:v -f framecrc -");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "ffmpeg reported decoding errors";
        size_t decoded = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line[0] != '#') ++decoded;
        }
        EXPECT_EQ(decoded, frames);
    }
};

TEST_F(RealClientsTest, PlayersOpenAndDecodeEveryKindOfBaselinePicture)
{
    const Bytes thumbnail = MakeJpeg({.width = 24, .height = 16, .seed = 11});
    // Full size first: see FramesWithTheFixedTablesDecodeExactlyAsTheirPictures.
    std::vector<Bytes> pictures = {
        MakeJpeg({.width = 320, .height = 240}),
        MakeJpeg({.width = 160, .height = 120, .components = 1, .quality = 60}),
        MakeJpeg({.width = 64, .height = 48, .fixedTables = true}),
        WithExifThumbnail(MakeJpeg({.width = 96, .height = 72, .seed = 2}), thumbnail),
        MakeJpeg({.width = 640, .height = 480, .fixedTables = true, .noise = true}),
        MakeJpeg({.width = 17, .height = 13, .components = 1, .fixedTables = true}),
    };
    // Sizes whose scans leave every remainder modulo 4, so every amount of
    // padding is read back by a real client.
    bool seen[4] = {};
    for (int w = 8; w <= 200 && !(seen[0] && seen[1] && seen[2] && seen[3]); w += 3) {
        Bytes p = MakeJpeg({.width = w, .height = 24, .seed = static_cast<uint32_t>(w)});
        // The other segments are the same size in all of these, so the
        // picture's length modulo 4 moves with its frame's.
        const size_t r = p.size() % 4;
        if (!seen[r]) {
            seen[r] = true;
            pictures.push_back(std::move(p));
        }
    }
    ASSERT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
    Build(pictures);
    const AviView avi = ReadAvi(Avi());
    ASSERT_EQ(avi.index.size(), pictures.size());
    bool remainders[4] = {};
    for (size_t i = 0; i < avi.index.size(); ++i) {
        const Bytes f = FrameBytes(avi, i);
        size_t eoi = f.size();
        while (eoi > 0 && f[eoi - 1] == 0) --eoi;
        remainders[eoi % 4] = true;
    }
    EXPECT_TRUE(remainders[0] && remainders[1] && remainders[2] && remainders[3]);
    ExpectStreams(pictures.size());
    ExpectFfmpegDecodesEveryFrame(pictures.size());
}

TEST_F(RealClientsTest, FramesWithTheFixedTablesDecodeExactlyAsTheirPictures)
{
    // ffmpeg takes a stream whose first picture is less than 3/4 of the
    // declared 240 lines high for interlaced fields, so the first picture
    // here is full size, as a camera's would be.
    const std::vector<Bytes> pictures = {
        MakeJpeg({.width = 320, .height = 240, .fixedTables = true, .noise = true, .seed = 8}),
        MakeJpeg({.width = 64, .height = 48, .fixedTables = true, .seed = 1}),
        MakeJpeg({.width = 33, .height = 21, .components = 1, .fixedTables = true}),
        MakeJpeg({.width = 1024, .height = 768, .fixedTables = true, .noise = true, .seed = 9}),
        WithExifThumbnail(MakeJpeg({.width = 80, .height = 60, .fixedTables = true}),
                          MakeJpeg({.width = 16, .height = 16})),
    };
    Build(pictures);
    const AviView avi = ReadAvi(Avi());
    ASSERT_EQ(avi.index.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        Picture fromFrame, fromPicture;
        const Bytes frame = FrameBytes(avi, i);
        ASSERT_TRUE(DecodeJpeg(frame.data(), frame.size(), &fromFrame)) << "frame " << i;
        ASSERT_TRUE(DecodeJpeg(pictures[i].data(), pictures[i].size(), &fromPicture));
        EXPECT_TRUE(fromFrame == fromPicture) << "frame " << i;
    }
    ExpectStreams(pictures.size());
    ExpectFfmpegDecodesEveryFrame(pictures.size());
}

}  // namespace

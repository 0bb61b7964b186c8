// The kernel-streaming constants: the GUIDs against their published text
// forms. (Record sizes and offsets are fixed by static_assert in ks.h.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/ks/ks.h"

namespace {

// Renders GUID constants as text and compares them with literal strings, so that a mistyped digit
// in the header shows up as a readable difference. The formatter feeds a table-driven test that
// covers formats, categories, pin names, property sets and an event set. A second test checks the
// YUV subtypes from the other side, through the FourCC helper.
std::string Text(const GUID& g)
{
    // The text takes 36 characters and a terminating zero, 37 bytes in all.
    char s[40];
    snprintf(s, sizeof(s), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2,
             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
             g.Data4[6], g.Data4[7]);
    return s;
}

TEST(KsGuids, MatchTheirPublishedForms)
{
    struct Case {
        const GUID& guid;
        const char* text;
    };
    // The expected text must use upper-case hex digits, because the formatter prints with %X and
    // the comparison is case-sensitive.
    const Case cases[] = {
        {KSDATAFORMAT_TYPE_VIDEO, "73646976-0000-0010-8000-00AA00389B71"},
        {KSDATAFORMAT_SPECIFIER_VIDEOINFO, "05589F80-C356-11CE-BF01-00AA0055595A"},
        {MEDIASUBTYPE_I420, "30323449-0000-0010-8000-00AA00389B71"},
        {MEDIASUBTYPE_YUY2, "32595559-0000-0010-8000-00AA00389B71"},
        {MEDIASUBTYPE_RGB24, "E436EB7D-524F-11CE-9F53-0020AF0BA770"},
        {KSCATEGORY_VIDEO, "6994AD05-93EF-11D0-A3CC-00A0C9223196"},
        {KSCATEGORY_CAPTURE, "65E8773D-8F56-11D0-A3B9-00A0C9223196"},
        {PINNAME_VIDEO_CAPTURE, "FB6C4281-0353-11D1-905F-0000C0CC16BA"},
        {PINNAME_VIDEO_STILL, "FB6C428A-0353-11D1-905F-0000C0CC16BA"},
        {KSMEDIUMSETID_Standard, "4747B320-62CE-11CF-A5D6-28DB04C10000"},
        {KSPROPSETID_Connection, "1D58C920-AC9B-11CF-A5D6-28DB04C10000"},
        {KSPROPSETID_Stream, "65AABA60-98AE-11CF-A10D-0020AFD156E4"},
        {PROPSETID_VIDCAP_DROPPEDFRAMES, "C6E13344-30AC-11D0-A18C-00A0C9118956"},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, "C6E13360-30AC-11D0-A18C-00A0C9118956"},
        {PROPSETID_VIDCAP_CAMERACONTROL, "C6E13370-30AC-11D0-A18C-00A0C9118956"},
        {PROPSETID_VIDCAP_VIDEOCOMPRESSION, "C6E13343-30AC-11D0-A18C-00A0C9118956"},
        {PROPSETID_VIDCAP_VIDEOCONTROL, "6A2E0670-28E4-11D0-A18C-00A0C9118956"},
        {KSEVENTSETID_VIDCAPTOSTI, "DB47DE20-F628-11D1-BA41-00A0C90D2B05"},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(c.guid), c.text);
}

TEST(KsGuids, YuvSubtypesCarryTheirFourCC)
{
    EXPECT_EQ(MEDIASUBTYPE_I420.Data1, KsFourCC('I', '4', '2', '0'));
    EXPECT_EQ(MEDIASUBTYPE_YUY2.Data1, KsFourCC('Y', 'U', 'Y', '2'));
    // The first character lands in the lowest byte: '0' is 0x30, '2' 0x32, '4' 0x34 and 'I' 0x49,
    // giving 0x30323449.
    EXPECT_EQ(KsFourCC('I', '4', '2', '0'), 0x30323449u);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "platform/wide_text.h"

namespace {

TEST(WideText, Utf8BecomesCodePoints)
{
    EXPECT_EQ(platform::WidenLossless("stream.h264"), L"stream.h264");
    EXPECT_EQ(platform::WidenLossless("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac"), L"caf\u00e9 \u20ac \U0001F3AC");
    EXPECT_EQ(platform::NarrowLossless(L"caf\u00e9 \u20ac \U0001F3AC"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac");
}

TEST(WideText, EveryByteStringRoundTrips)
{
    const std::string cases[] = {
        std::string("\xff\xfe\x80", 3),           // bytes that never start UTF-8
        std::string("caf\xe9.h264"),               // Latin-1 name
        std::string("\xc3"),                       // truncated sequence at the end
        std::string("\xc0\xaf"),                   // overlong '/'
        std::string("\xed\xb2\x80"),               // UTF-8 form of a surrogate
        std::string("\xf4\x90\x80\x80"),           // above U+10FFFF
        std::string("a\0b", 3),                    // embedded NUL
    };
    for (const std::string& bytes : cases)
        EXPECT_EQ(platform::NarrowLossless(platform::WidenLossless(bytes)), bytes) << testing::PrintToString(bytes);

    // All 65,536 two-byte strings, valid or not.
    for (int first = 0; first < 256; ++first)
        for (int second = 0; second < 256; ++second)
        {
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(platform::NarrowLossless(platform::WidenLossless(bytes)), bytes) << first << "," << second;
        }
}

TEST(WideText, InvalidBytesDoNotSwallowTheirNeighbours)
{
    // A broken lead byte must not eat the ASCII after it.
    EXPECT_EQ(platform::WidenLossless("\xe2(x"), std::wstring(L"\xdce2") + L"(x");
}

}  // namespace

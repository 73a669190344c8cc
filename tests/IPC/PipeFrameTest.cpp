/*
 * Checks the frame format of the pipe: a four-byte count followed by UTF-16 text. Encoding,
 * reading the count, judging it and decoding are tested separately, as a reader applies them one
 * after the other.
 */
#include <gtest/gtest.h>

#include "IPC/PipeFrame.h"

namespace {

TEST(PipeFrameTest, EncodesCountLittleEndianAndTextAsUtf16Le) {
    // The count is in bytes, not characters: two characters give 4. The explicit length 8 keeps
    // the zero bytes, at which a plain literal would end.
    EXPECT_EQ(PipeFrame::encode(u"OK"), std::string("\x04\x00\x00\x00O\x00K\x00", 8));
    EXPECT_EQ(PipeFrame::encode(u""), std::string(4, '\0'));
    EXPECT_EQ(PipeFrame::encode(u"\u20ac"), std::string("\x02\x00\x00\x00\xac\x20", 6));
    // 0x10203 characters make 0x20406 bytes, a count whose low three bytes all differ, so a wrong
    // byte order shows.
    const std::string large = PipeFrame::encode(std::u16string(0x10203, u'x'));
    EXPECT_EQ(PipeFrame::readLength(large), 0x20406u);
    EXPECT_EQ(large.substr(0, 4), std::string("\x06\x04\x02\x00", 4));
}

TEST(PipeFrameTest, DecodesWhatItEncodes) {
    const std::u16string text = u"SET_CONFIGURATION utun0\nlisten_port=1\n\n\U0001F600";
    const std::string frame = PipeFrame::encode(text);
    EXPECT_EQ(PipeFrame::readLength(frame), frame.size() - PipeFrame::kHeaderBytes);
    EXPECT_EQ(PipeFrame::decodeText(std::string_view(frame).substr(PipeFrame::kHeaderBytes)), text);
}

TEST(PipeFrameTest, LengthLimits) {
    EXPECT_EQ(PipeFrame::checkLength(0), PipeFrame::LengthProblem::Empty);
    EXPECT_EQ(PipeFrame::checkLength(2), PipeFrame::LengthProblem::None);
    EXPECT_EQ(PipeFrame::checkLength(3), PipeFrame::LengthProblem::Odd);
    EXPECT_EQ(PipeFrame::checkLength(1048576), PipeFrame::LengthProblem::None);
    // This count is odd as well; the size limit is judged first.
    EXPECT_EQ(PipeFrame::checkLength(1048577), PipeFrame::LengthProblem::TooLarge);
    EXPECT_EQ(PipeFrame::checkLength(0xFFFFFFFF), PipeFrame::LengthProblem::TooLarge);
}

TEST(PipeFrameTest, WellFormedUtf16) {
    const char16_t high = 0xD83D;
    const char16_t low = 0xDE00;
    EXPECT_TRUE(PipeFrame::isWellFormedUtf16(u"PING"));
    EXPECT_TRUE(PipeFrame::isWellFormedUtf16(std::u16string{high, low, u'a'}));
    EXPECT_FALSE(PipeFrame::isWellFormedUtf16(std::u16string{u'a', low}));
    EXPECT_FALSE(PipeFrame::isWellFormedUtf16(std::u16string{u'a', high}));
    // The last two units form a valid pair, yet the first high surrogate stands alone and spoils
    // the text.
    EXPECT_FALSE(PipeFrame::isWellFormedUtf16(std::u16string{high, high, low}));
    EXPECT_FALSE(PipeFrame::isWellFormedUtf16(std::u16string{low, high}));
}

}  // namespace

/*
 * Checks that code page 1252 bytes survive the way into a QString and back, that the characters
 * whose code differs from their byte are mapped, and that text outside the code page is replaced
 * and not dropped.
 */
#include "text_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextCodec, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    const QString text = textcodec::FromCp1252(all);
    // One character per byte, the zero byte included, so the text does not end at the first one.
    EXPECT_EQ(text.size(), 256);
    EXPECT_EQ(textcodec::ToCp1252(text), all);
}

TEST(TextCodec, MapsTheCodePageCharacters) {
    const struct {
        unsigned char byte;
        char16_t character;
    } cases[] = {
        {0x41, u'A'},      {0x80, u'\u20AC'}, {0x81, u'\u0081'},
        {0x8A, u'\u0160'}, {0x9F, u'\u0178'}, {0x9D, u'\u009D'},
        {0xB0, u'\u00B0'}, {0xE4, u'\u00E4'}, {0xFF, u'\u00FF'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        const std::string byte(1, static_cast<char>(c.byte));
        EXPECT_EQ(textcodec::FromCp1252(byte), QString(QChar(c.character)));
        EXPECT_EQ(textcodec::ToCp1252(QString(QChar(c.character))), byte);
    }
}

TEST(TextCodec, CharactersOutsideTheCodePageBecomeQuestionMarks) {
    // U+0080 has no byte of its own (0x80 is the euro sign); U+1F600 is a surrogate pair.
    const QString text = QString::fromUtf8("a\u4E2Db\u0080c\U0001F600d");
    // The surrogate pair is two QChars but yields a single question mark, so the seven characters
    // give seven bytes.
    EXPECT_EQ(textcodec::ToCp1252(text), "a?b?c?d");
}

}  // namespace

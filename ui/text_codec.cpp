#include "text_codec.h"

#include <QList>

#include <cstdint>

#include "cp1252.h"

namespace textcodec {

QString FromCp1252(std::string_view bytes) {
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (char byte : bytes) {
        const auto b = static_cast<std::uint8_t>(byte);
        text.append(QChar(static_cast<char16_t>(cp1252::ToCodePoint(b))));
    }
    return text;
}

std::string ToCp1252(const QString& text) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    // Code points, so that a character outside the BMP becomes a single '?'.
    for (char32_t c : text.toUcs4()) {
        bytes.push_back(cp1252::FromCodePoint(c));
    }
    return bytes;
}

}  // namespace textcodec

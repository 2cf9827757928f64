#include "foundation/TerminalText.h"

#include "foundation/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quorvel::foundation {
namespace {

constexpr char32_t markOpen = U'\u27E6';

// Code point at `index` of valid UTF-8, moving `index` past it.
char32_t nextCodePoint(std::string_view text, std::size_t& index)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    UChar32 codePoint = 0;
    U8_NEXT(bytes, index, text.size(), codePoint);
    return codePoint < 0 ? U'\uFFFD' : static_cast<char32_t>(codePoint);
}

// Digits come out lowest first, are padded with zeros to at least four, then are pushed in
// reverse: 0x1B gives "B1", then "B100", then "001B". Eight slots hold the largest 32-bit value.
void appendHex(std::string& out, std::uint32_t value, const char* digits)
{
    char buffer[8];
    int length = 0;
    do {
        buffer[length++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (; length < 4; ++length) {
        buffer[length] = '0';
    }
    while (length > 0) {
        out.push_back(buffer[--length]);
    }
}

} // namespace

bool isTerminalUnsafe(char32_t codePoint)
{
    if (codePoint < 0x20 || codePoint == 0x7F) {
        return true;
    }
    if (codePoint < 0x7F) {
        return false;
    }
    // Listed by hand because the category switch below lets space separators and ordinary symbols
    // through.
    switch (codePoint) {
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x2800:
    case 0x1D159:
        return true;
    default:
        break;
    }
    if (codePoint >= 0x2000 && codePoint <= 0x200A) {
        return true;
    }
    const auto c = static_cast<UChar32>(codePoint);
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        break;
    }
    // Catches ignorable characters whose category looks harmless, such as U+034F, a combining
    // mark.
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR);
}

std::string terminalText(std::string_view utf8, bool keepLineBreaks)
{
    // Repaired first, so offsets below refer to this copy, not to `utf8`.
    const std::string text = withReplacementCharacters(utf8);
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t start = index;
        const char32_t codePoint = nextCodePoint(text, index);
        // The exemption covers the line feed only; a carriage return still becomes ⟦U+000D⟧.
        const bool marked = (isTerminalUnsafe(codePoint) || codePoint == markOpen) &&
                            !(keepLineBreaks && codePoint == U'\n');
        if (!marked) {
            out.append(text, start, index - start);
            continue;
        }
        out += "\u27E6U+";
        appendHex(out, codePoint, "0123456789ABCDEF");
        out += "\u27E7";
    }
    return out;
}

std::string terminalJson(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    for (std::size_t index = 0; index < json.size();) {
        const std::size_t start = index;
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
        // pass as ASCII.
        if (static_cast<unsigned char>(json[index]) < 0x80 && json[index] != 0x7F) {
            // ASCII other than DEL: C0 is escaped by JSON already, the rest draws as itself.
            ++index;
            out.push_back(json[start]);
            continue;
        }
        const char32_t codePoint = nextCodePoint(json, index);
        if (!isTerminalUnsafe(codePoint)) {
            out.append(json, start, index - start);
            continue;
        }
        const auto escape = [&out](std::uint32_t unit) {
            out += "\\u";
            appendHex(out, unit, "0123456789abcdef");
        };
        if (codePoint >= 0x10000) {
            const std::uint32_t offset = codePoint - 0x10000;
            escape(0xD800 + (offset >> 10));
            escape(0xDC00 + (offset & 0x3FF));
        } else {
            escape(codePoint);
        }
    }
    return out;
}

} // namespace quorvel::foundation

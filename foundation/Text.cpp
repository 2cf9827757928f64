#include "foundation/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

// Bad bytes never reach ICU. Its UTF-8 UText would turn each maximal ill-formed sequence into
// one U+FFFD, so a truncated sequence would count as one cluster while its bytes split apart
// would count as two, and a stray combining mark would glue itself to the replacement. Instead
// the text is split into well-formed runs, which ICU measures, and bad bytes, each of which is
// a cluster of its own. Decoding uses ICU's U8_NEXT, which stops an ill-formed sequence before
// the first byte that cannot continue it, so a bad lead byte never swallows the text after it.
//
// ICU indexes with int32_t. Longer runs are measured in windows that restart at a boundary the
// break iterator found well before the window's end, or for NFC at a code point that never
// combines with what precedes it.

namespace quorvel::foundation {
namespace {

constexpr std::size_t kIcuWindow = std::size_t{1} << 30;
static_assert(kIcuWindow <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));

// On a bad byte the result is negative and `index` has moved past the ill-formed sequence.
UChar32 decodeNext(std::string_view text, std::size_t& index)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    UChar32 codePoint = 0;
    U8_NEXT(bytes, index, length, codePoint);
    return codePoint;
}

std::size_t validPrefixLength(std::string_view text)
{
    std::size_t index = 0;
    while (index < text.size()) {
        // Messages are mostly ASCII, which is checked a word at a time.
        if (text.size() - index >= sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + index, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                index += sizeof word;
                continue;
            }
        }
        std::size_t next = index;
        if (decodeNext(text, next) < 0) {
            break;
        }
        index = next;
    }
    return index;
}

bool isWhiteSpace(UChar32 codePoint)
{
    return codePoint >= 0 && u_hasBinaryProperty(codePoint, UCHAR_WHITE_SPACE);
}

// Break iterators are expensive to build and not safe to share between threads.
icu::BreakIterator* characterBreaks()
{
    thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) {
            created.reset();
        }
        return created;
    }();
    return iterator.get();
}

const icu::Normalizer2* nfcNormalizer()
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? normalizer : nullptr;
}

struct ClusterWalk
{
    std::size_t clusters = 0;
    std::size_t end = 0; // byte offset just after the last cluster counted
};

class UTextCloser
{
public:
    explicit UTextCloser(UText* text) : m_text(text) {}
    ~UTextCloser() { utext_close(m_text); }
    UTextCloser(const UTextCloser&) = delete;
    UTextCloser& operator=(const UTextCloser&) = delete;

private:
    UText* m_text;
};

// Without ICU data there is no cluster table; code points are the closest honest answer.
void walkCodePoints(std::string_view run, std::size_t base, std::size_t maximum, ClusterWalk& walk)
{
    std::size_t index = 0;
    while (index < run.size() && walk.clusters < maximum) {
        decodeNext(run, index);
        ++walk.clusters;
        walk.end = base + index;
    }
}

void walkValidRun(std::string_view run, std::size_t base, std::size_t maximum, ClusterWalk& walk)
{
    icu::BreakIterator* breaks = characterBreaks();
    if (breaks == nullptr) {
        walkCodePoints(run, base, maximum, walk);
        return;
    }
    std::size_t offset = 0;
    while (offset < run.size() && walk.clusters < maximum) {
        std::size_t length = std::min(run.size() - offset, kIcuWindow);
        const bool isLastWindow = offset + length == run.size();
        while (!isLastWindow && U8_IS_TRAIL(static_cast<std::uint8_t>(run[offset + length]))) {
            --length;
        }

        UErrorCode status = U_ZERO_ERROR;
        UText text = UTEXT_INITIALIZER;
        utext_openUTF8(&text, run.data() + offset, static_cast<std::int64_t>(length), &status);
        UTextCloser closer(&text);
        breaks->setText(&text, status);
        if (U_FAILURE(status)) {
            walkCodePoints(run.substr(offset), base + offset, maximum, walk);
            return;
        }

        // The boundaries nearest a window's end may depend on text beyond it; the one before
        // the last inner boundary cannot. A single cluster longer than the window is split.
        auto stop = static_cast<std::int32_t>(length);
        if (!isLastWindow) {
            const std::int32_t lastInner = breaks->preceding(stop);
            const std::int32_t safe = lastInner > 0 ? breaks->preceding(lastInner) : 0;
            if (safe > 0) {
                stop = safe;
            }
        }

        breaks->first();
        for (std::int32_t boundary = breaks->next();
             boundary != icu::BreakIterator::DONE && boundary <= stop; boundary = breaks->next()) {
            ++walk.clusters;
            walk.end = base + offset + static_cast<std::size_t>(boundary);
            if (walk.clusters == maximum) {
                break;
            }
        }
        offset += static_cast<std::size_t>(stop);
    }
}

ClusterWalk walkClusters(std::string_view text, std::size_t maximum)
{
    ClusterWalk walk;
    std::size_t index = 0;
    while (index < text.size() && walk.clusters < maximum) {
        const std::size_t valid = validPrefixLength(text.substr(index));
        if (valid == 0) {
            ++walk.clusters;
            ++index;
            walk.end = index;
            continue;
        }
        walkValidRun(text.substr(index, valid), index, maximum, walk);
        index += valid;
    }
    return walk;
}

// The longest prefix within the window that ends before a code point which never combines
// with what precedes it, or 0 when there is none.
std::size_t nfcSegmentLength(const icu::Normalizer2& normalizer, std::string_view text)
{
    std::size_t position = std::min(text.size(), kIcuWindow);
    while (position > 0) {
        --position;
        while (position > 0 && U8_IS_TRAIL(static_cast<std::uint8_t>(text[position]))) {
            --position;
        }
        std::size_t next = position;
        const UChar32 codePoint = decodeNext(text, next);
        if (position > 0 && normalizer.hasBoundaryBefore(codePoint)) {
            return position;
        }
    }
    return 0;
}

} // namespace

bool isValidUtf8(std::string_view bytes)
{
    return validPrefixLength(bytes) == bytes.size();
}

std::size_t graphemeCount(std::string_view utf8)
{
    return walkClusters(utf8, std::numeric_limits<std::size_t>::max()).clusters;
}

std::string cutToGraphemes(std::string_view utf8, std::size_t maximum)
{
    return std::string(utf8.substr(0, walkClusters(utf8, maximum).end));
}

std::string trimWhitespace(std::string_view utf8)
{
    std::size_t index = 0;
    std::size_t first = utf8.size();
    std::size_t last = 0;
    while (index < utf8.size()) {
        const std::size_t start = index;
        if (!isWhiteSpace(decodeNext(utf8, index))) {
            first = std::min(first, start);
            last = index;
        }
    }
    return first < last ? std::string(utf8.substr(first, last - first)) : std::string();
}

bool isBlank(std::string_view utf8)
{
    std::size_t index = 0;
    while (index < utf8.size()) {
        if (!isWhiteSpace(decodeNext(utf8, index))) {
            return false;
        }
    }
    return true;
}

std::string toNfc(std::string_view utf8)
{
    const icu::Normalizer2* normalizer = nfcNormalizer();
    if (normalizer == nullptr || !isValidUtf8(utf8)) {
        return std::string(utf8);
    }
    std::string result;
    result.reserve(utf8.size());
    icu::StringByteSink<std::string> sink(&result);
    std::size_t offset = 0;
    while (offset < utf8.size()) {
        std::size_t length = utf8.size() - offset;
        if (length > kIcuWindow) {
            length = nfcSegmentLength(*normalizer, utf8.substr(offset));
            if (length == 0) {
                return std::string(utf8);
            }
        }
        UErrorCode status = U_ZERO_ERROR;
        normalizer->normalizeUTF8(
            0, icu::StringPiece(utf8.data() + offset, static_cast<std::int32_t>(length)), sink,
            nullptr, status);
        if (U_FAILURE(status)) {
            return std::string(utf8);
        }
        offset += length;
    }
    return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b)
{
    return a == b || toNfc(a) == toNfc(b);
}

std::string withReplacementCharacters(std::string_view bytes)
{
    std::size_t valid = validPrefixLength(bytes);
    if (valid == bytes.size()) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t index = 0;
    while (index < bytes.size()) {
        out.append(bytes.substr(index, valid - index));
        index = valid;
        if (index == bytes.size()) {
            break;
        }
        (void)decodeNext(bytes, index);
        out.append("\xEF\xBF\xBD");
        valid = index + validPrefixLength(bytes.substr(index));
    }
    return out;
}

} // namespace quorvel::foundation

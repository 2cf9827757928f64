/*
 * Splits iCalendar text into logical lines that keep their raw bytes beside an unfolded copy and
 * an upper-cased name, edits chosen lines, and joins them again. Parsing comes first; selecting an
 * item then records the indices of its BEGIN and END lines, which the property lookup and the
 * edits rely on. Edits that insert or erase lines adjust these two indices so the selection stays
 * on the same item. Lines made here carry an empty line end, which is filled in when the text is
 * put together.
 */
#include "platform/eventstore/ContentLines.h"

#include <algorithm>
#include <utility>

namespace quorvel::eventstore {

namespace {

constexpr std::size_t foldOctets = 75;

// Maps only ASCII letters, independent of the locale, so the octets of UTF-8 sequences pass
// through unchanged.
char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upperCasedName(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), upperAscii);
    return result;
}

// The name stops at the first semicolon or colon: "dtstart;VALUE=DATE:20240101" gives "DTSTART".
// With neither, the whole line counts as the name.
std::string propertyNameOf(std::string_view unfolded)
{
    const auto end = unfolded.find_first_of(";:");
    return upperCasedName(
        unfolded.substr(0, end == std::string_view::npos ? unfolded.size() : end));
}

// Where the value starts: one past the first colon outside a quoted parameter value.
std::size_t valueStartOf(std::string_view unfolded)
{
    // A colon within quotes belongs to a parameter: in X;P="a:b":c the colon at index 6 is passed
    // over, the one at 9 ends the head, and the result is 10.
    bool quoted = false;
    for (std::size_t index = 0; index < unfolded.size(); ++index) {
        const char c = unfolded[index];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ':' && !quoted) {
            return index + 1;
        }
    }
    // Without such a colon the value is empty and starts at the end of the line.
    return unfolded.size();
}

// The component name of a BEGIN or END line, upper-cased and without surrounding blanks.
std::string componentNameOf(const ContentLines::Line& line)
{
    std::string_view value = line.unfolded;
    value.remove_prefix(std::min(valueStartOf(value), value.size()));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return upperCasedName(value);
}

bool isUtf8Continuation(char c)
{
    // Continuation octets have the bit pattern 10xxxxxx.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where the line starting at `position` ends, and where the next one starts: a line ends at
// CR LF, LF or a bare CR.
std::pair<std::size_t, std::size_t> lineEndAt(std::string_view bytes, std::size_t position)
{
    const auto end = bytes.find_first_of("\r\n", position);
    // An unterminated last line gives two equal positions; callers tell from this that no line end
    // was there.
    if (end == std::string_view::npos) {
        return {bytes.size(), bytes.size()};
    }
    // CR LF counts as one line end, not two: for "a\r\nb" from 0 the result is {1, 3}.
    if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') {
        return {end, end + 2};
    }
    return {end, end + 1};
}

} // namespace

ContentLines ContentLines::parse(std::string_view bytes)
{
    ContentLines result;
    // Some programs put a byte order mark first. Left in, it would hide the first line's name
    // (and with it the nesting of every component); no iCalendar reader needs it, so it goes.
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (bytes.substr(0, byteOrderMark.size()) == byteOrderMark) {
        bytes.remove_prefix(byteOrderMark.size());
    }
    std::size_t position = 0;
    // The first physical line decides the file's line end; if it has none, the CR LF default
    // stays.
    if (const auto [end, next] = lineEndAt(bytes, 0); next > end) {
        result.m_lineEnd = std::string(bytes.substr(end, next - end));
    }
    while (position < bytes.size()) {
        const auto [end, next] = lineEndAt(bytes, position);
        const std::string_view physical = bytes.substr(position, end - position);
        const std::string_view ending = bytes.substr(end, next - end);
        position = next;
        // A leading blank marks a continuation. On the very first line there is nothing to
        // continue, so it becomes a line of its own.
        if (!physical.empty() && (physical.front() == ' ' || physical.front() == '\t') &&
            !result.m_lines.empty()) {
            Line& previous = result.m_lines.back();
            previous.raw += "\r\n";
            previous.raw += physical;
            // Only the one blank that marks the fold is dropped; further blanks belong to the
            // value.
            previous.unfolded += physical.substr(1);
            // The logical line ends as its last physical line does, and this end is also used for
            // its folds when the text is written.
            previous.end = std::string(ending);
            continue;
        }
        if (!result.m_lines.empty()) {
            Line& previous = result.m_lines.back();
            // The name is worked out only when the next logical line begins, since a fold may
            // split it: "SUMM" followed by " ARY:x" is SUMMARY.
            previous.name = propertyNameOf(previous.unfolded);
        }
        result.m_lines.push_back(
            Line{std::string(physical), std::string(physical), {}, std::string(ending)});
    }
    // No further line follows to trigger the naming of the last one.
    if (!result.m_lines.empty()) {
        Line& last = result.m_lines.back();
        last.name = propertyNameOf(last.unfolded);
    }
    return result;
}

std::string ContentLines::withCrLfLineEnds(std::string_view bytes)
{
    std::string result;
    result.reserve(bytes.size() + bytes.size() / 32);
    std::size_t position = 0;
    while (position < bytes.size()) {
        const auto [end, next] = lineEndAt(bytes, position);
        result.append(bytes.substr(position, end - position));
        // A last line without an end gets none added.
        if (end < bytes.size()) {
            result += "\r\n";
        }
        position = next;
    }
    return result;
}

// `kind` must be upper case, as it is compared with an upper-cased component name.
bool ContentLines::selectItem(std::string_view kind)
{
    // Dropped first, so after a failed search nothing is selected: lookups give null and item
    // edits do nothing.
    m_begin.reset();
    int depth = 0;
    for (std::size_t index = 0; index < m_lines.size(); ++index) {
        const Line& line = m_lines[index];
        if (line.name == "END") {
            --depth;
            continue;
        }
        if (line.name != "BEGIN") {
            continue;
        }
        ++depth;
        // VCALENDAR itself is depth 1, so depth 2 means directly inside it; a VALARM within a
        // VTODO is at 3.
        if (depth != 2 || componentNameOf(line) != kind) {
            continue;
        }
        // The matching END, and whether the component has a RECURRENCE-ID of its own.
        int nested = 0;
        bool detached = false;
        std::size_t end = index + 1;
        for (; end < m_lines.size(); ++end) {
            const Line& inner = m_lines[end];
            if (inner.name == "BEGIN") {
                ++nested;
            } else if (inner.name == "END") {
                // An END with no nested component open closes the candidate itself.
                if (nested == 0) {
                    break;
                }
                --nested;
            } else if (nested == 0 && inner.name == "RECURRENCE-ID") {
                detached = true;
            }
        }
        // The component is never closed, so there is no END index to record.
        if (end == m_lines.size()) {
            return false;
        }
        if (!detached) {
            m_begin = index;
            m_end = end;
            return true;
        }
        // Jumps to the END of the detached item. The outer loop then steps past that line without
        // counting it, so the depth is lowered here by hand.
        index = end;
        --depth;
    }
    return false;
}

// Calls `visit` with index and line for each property between BEGIN and END at nesting 0, until it
// returns false. Nested components' lines only move the counter.
template <typename Visit> void ContentLines::visitOwn(Visit visit) const
{
    if (!m_begin) {
        return;
    }
    int nested = 0;
    for (std::size_t index = *m_begin + 1; index < m_end; ++index) {
        const Line& line = m_lines[index];
        if (line.name == "BEGIN") {
            ++nested;
        } else if (line.name == "END") {
            --nested;
        } else if (nested == 0 && !visit(index, line)) {
            return;
        }
    }
}

// The pointer leads into the line vector, so an edit that inserts or erases lines can invalidate
// it; use or copy the result before that.
const ContentLines::Line* ContentLines::property(std::string_view name) const
{
    const Line* found = nullptr;
    visitOwn([&](std::size_t, const Line& line) {
        if (line.name == name) {
            found = &line;
            return false;
        }
        return true;
    });
    return found;
}

void ContentLines::set(std::initializer_list<std::string_view> names,
                       const std::vector<std::string>& lines)
{
    if (!m_begin) {
        return;
    }
    // Filled in ascending order, so the front is the first match and the reverse walk below starts
    // at the highest index.
    std::vector<std::size_t> matching;
    visitOwn([&](std::size_t index, const Line& line) {
        if (std::find(names.begin(), names.end(), line.name) != names.end()) {
            matching.push_back(index);
        }
        return true;
    });
    // New properties go after the item's own ones, before its first nested component.
    std::size_t place = m_end;
    if (!matching.empty()) {
        place = matching.front();
    } else {
        for (std::size_t index = *m_begin + 1; index < m_end; ++index) {
            if (m_lines[index].name == "BEGIN") {
                place = index;
                break;
            }
        }
    }
    // Erasing from the back keeps the smaller indices, and with them `place`, valid. With matches
    // at 5 and 8, END at 12 and two new lines, END falls to 10, the lines go in at 5, and END
    // returns to 12.
    for (auto index = matching.rbegin(); index != matching.rend(); ++index) {
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(*index));
        --m_end;
    }
    std::vector<Line> added;
    added.reserve(lines.size());
    for (const auto& unfolded : lines) {
        // The empty end makes text() use the file's line end.
        added.push_back(Line{fold(unfolded), unfolded, propertyNameOf(unfolded), {}});
    }
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(place), added.begin(),
                   added.end());
    m_end += added.size();
}

// Does nothing without a selected item, as there is no place to insert at.
void ContentLines::insertBeforeItem(std::string_view componentText)
{
    if (!m_begin) {
        return;
    }
    ContentLines component = parse(componentText);
    for (Line& written : component.m_lines) {
        written.end.clear(); // written here: the file's line end
    }
    const std::size_t count = component.m_lines.size();
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(*m_begin),
                   std::make_move_iterator(component.m_lines.begin()),
                   std::make_move_iterator(component.m_lines.end()));
    *m_begin += count;
    // Both bounds move by the same count, because the insertion lies wholly before the item.
    m_end += count;
}

// Needs no selected item, but keeps an existing selection on its item.
bool ContentLines::replaceZone(std::string_view tzid, std::string_view componentText)
{
    int depth = 0;
    for (std::size_t index = 0; index < m_lines.size(); ++index) {
        const Line& line = m_lines[index];
        if (line.name == "END") {
            --depth;
            continue;
        }
        if (line.name != "BEGIN") {
            continue;
        }
        ++depth;
        if (depth != 2 || componentNameOf(line) != "VTIMEZONE") {
            continue;
        }
        int nested = 0;
        bool named = false;
        std::size_t end = index + 1;
        for (; end < m_lines.size(); ++end) {
            const Line& inner = m_lines[end];
            if (inner.name == "BEGIN") {
                ++nested;
            } else if (inner.name == "END") {
                if (nested == 0) {
                    break;
                }
                --nested;
            } else if (nested == 0 && inner.name == "TZID") {
                // The value is compared exactly, case and blanks included; a TZID inside a nested
                // STANDARD or DAYLIGHT would not count.
                named =
                    std::string_view(inner.unfolded).substr(valueStartOf(inner.unfolded)) == tzid;
            }
        }
        if (end == m_lines.size()) {
            return false;
        }
        if (!named) {
            // Another zone: go on after its END, lowering the depth by hand because that END line
            // is not counted.
            index = end;
            --depth;
            continue;
        }
        ContentLines component = parse(componentText);
        for (Line& written : component.m_lines) {
            written.end.clear(); // written here: the file's line end
        }
        // Counts the BEGIN and END lines too.
        const std::size_t removed = end - index + 1;
        const std::size_t added = component.m_lines.size();
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(index),
                      m_lines.begin() + static_cast<std::ptrdiff_t>(end + 1));
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(index),
                       std::make_move_iterator(component.m_lines.begin()),
                       std::make_move_iterator(component.m_lines.end()));
        if (m_begin && *m_begin > end) {
            *m_begin = *m_begin - removed + added;
            m_end = m_end - removed + added;
        }
        return true;
    }
    return false;
}

std::string ContentLines::text() const
{
    std::size_t size = 0;
    for (const Line& line : m_lines) {
        size += line.raw.size() + 2;
    }
    std::string result;
    result.reserve(size);
    // Folds are held as CR LF; they take the line's own end.
    for (const Line& line : m_lines) {
        // Empty for lines made here and for a last line read without an end.
        const std::string& ending = line.end.empty() ? m_lineEnd : line.end;
        if (ending == "\r\n") {
            result += line.raw;
        } else {
            std::string_view raw = line.raw;
            // Each round copies up to a fold, writes the line's own end instead of CR LF, and goes
            // on with the blank that marks the continuation.
            for (auto fold = raw.find("\r\n"); fold != std::string_view::npos;
                 fold = raw.find("\r\n")) {
                result += raw.substr(0, fold);
                result += ending;
                raw.remove_prefix(fold + 2);
            }
            result += raw;
        }
        result += ending;
    }
    return result;
}

std::vector<std::string> ContentLines::parameters(std::string_view unfolded)
{
    std::vector<std::string> result;
    const std::size_t valueAt = valueStartOf(unfolded);
    // "NAME:" and "NAME" both give a value start equal to the size; the character before it tells
    // whether a colon was found.
    const bool hasValue = valueAt > 0 && unfolded[valueAt - 1] == ':';
    const std::string_view head = hasValue ? unfolded.substr(0, valueAt - 1) : unfolded;
    std::size_t position = head.find(';');
    while (position != std::string_view::npos && position < head.size()) {
        bool quoted = false;
        std::size_t end = position + 1;
        for (; end < head.size(); ++end) {
            // Semicolons within quotes do not separate: TZID="A;B" stays one parameter, quotes
            // kept.
            if (head[end] == '"') {
                quoted = !quoted;
            } else if (head[end] == ';' && !quoted) {
                break;
            }
        }
        // Two semicolons in a row enclose nothing and yield no parameter.
        if (end > position + 1) {
            result.emplace_back(head.substr(position + 1, end - position - 1));
        }
        position = end;
    }
    return result;
}

std::string ContentLines::parameterName(std::string_view parameter)
{
    // A parameter without "=" is its own name, as find() then gives npos and substr() takes it
    // all.
    return upperCasedName(parameter.substr(0, parameter.find('=')));
}

// With TZID dropped and "TZID=B" added, "DTSTART;TZID=A;X-P=1:..." becomes "DTSTART;TZID=B;X-P=1:"
// plus the new value. An added parameter whose name is not in `dropped` is appended while the old
// one stays, so a caller replacing one must list it there.
std::string ContentLines::line(std::string_view name, const Line* original,
                               const std::vector<std::string_view>& dropped,
                               const std::vector<std::string>& added, std::string_view value)
{
    std::string result(name);
    // Marks each added parameter once used, so that it is written a single time.
    std::vector<bool> placed(added.size(), false);
    if (original != nullptr) {
        for (const auto& parameter : parameters(original->unfolded)) {
            const std::string parameterKey = parameterName(parameter);
            if (std::find(dropped.begin(), dropped.end(), parameterKey) == dropped.end()) {
                result += ';';
                result += parameter;
                continue;
            }
            // A parameter written anew takes the place of the one it replaces.
            for (std::size_t index = 0; index < added.size(); ++index) {
                if (!placed[index] && parameterName(added[index]) == parameterKey) {
                    result += ';';
                    result += added[index];
                    placed[index] = true;
                    break;
                }
            }
        }
    }
    // What replaced nothing follows in the order given.
    for (std::size_t index = 0; index < added.size(); ++index) {
        if (!placed[index]) {
            result += ';';
            result += added[index];
        }
    }
    result += ':';
    result += value;
    return result;
}

std::string ContentLines::fold(std::string_view unfolded)
{
    std::string result;
    result.reserve(unfolded.size() + unfolded.size() / 37 + 3);
    std::size_t limit = foldOctets; // the first line holds 75 octets, each continuation 74
    // A line of exactly 75 octets stays whole. 160 ASCII octets become pieces of 75, 74 and 11.
    while (unfolded.size() > limit) {
        std::size_t cut = limit;
        // Moves back while the next piece would start inside a UTF-8 sequence. Valid UTF-8 has at
        // most three continuation octets in a row, so the cut stays well above zero and each round
        // shortens the rest.
        while (cut > 0 && isUtf8Continuation(unfolded[cut])) {
            --cut;
        }
        result.append(unfolded.substr(0, cut));
        result += "\r\n ";
        unfolded.remove_prefix(cut);
        // The blank that opens a continuation counts towards its 75 octets.
        limit = foldOctets - 1;
    }
    result.append(unfolded);
    return result;
}

} // namespace quorvel::eventstore

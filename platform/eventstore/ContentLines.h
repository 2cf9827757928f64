#pragma once

// The content lines of an iCalendar file as the file holds them, for a save that changes a few
// properties of one item and writes everything else back exactly as it was read.
//
// A whole-tree round trip through libical is not faithful: it splits a multi-valued property
// ("CATEGORIES:a,b") into one property per value, which widely used calendar and to-do programs
// do not read, re-escapes values it does not model (an X- property's "a\, b" becomes "a, b")
// and re-orders properties. Here a property the save does not change keeps its bytes, folds
// included, and its place; a property it changes is rewritten in place, keeping its parameters
// except those the caller names as made false by the change. A line may end in CR LF, LF or a
// bare CR, as different programs write them; every line read keeps its own line end, and a
// line written here takes the file's (that of its first line), so that an LF-only, CR-only or
// mixed file is not rewritten beyond the properties a save changes (and the program that wrote
// it reads it back as it wrote it); new files are CR LF, as RFC 5545 has it. A leading byte order
// mark is dropped.
//
// The text must already have passed IcalReader's checks (UTF-8, one VCALENDAR, bounded nesting).
//
// Thread safety: a plain value; use one instance from one thread at a time.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::eventstore {

class ContentLines final
{
public:
    // One logical line: the physical lines of a folded property together.
    struct Line
    {
        std::string raw;      // as written, each fold kept as CR LF and its space or tab
        std::string unfolded; // the folds removed
        std::string name;     // the property name, upper-cased ("" for a line without one)
        std::string end;      // its own line end as read ("" for a line made here)
    };

    static ContentLines parse(std::string_view bytes);

    // The text with every line end (CR LF, LF or a bare CR) written as CR LF.
    static std::string withCrLfLineEnds(std::string_view bytes);

    // Selects the first component of `kind` ("VTODO", "VEVENT") directly inside the VCALENDAR
    // that has no RECURRENCE-ID of its own (the series, or the only item). False when none.
    bool selectItem(std::string_view kind);

    // The first property `name` of the selected item itself (not of a nested VALARM).
    const Line* property(std::string_view name) const;

    // Replaces every property of the selected item named in `names` with `lines` (unfolded
    // content lines, folded here), placed where the first of them stood, else after the item's
    // own properties. Empty `lines` removes them.
    void set(std::initializer_list<std::string_view> names, const std::vector<std::string>& lines);
    void set(std::string_view name, const std::vector<std::string>& lines) { set({name}, lines); }

    // Places a component (iCalendar text, as libical writes it) in the VCALENDAR right before
    // the selected item.
    void insertBeforeItem(std::string_view componentText);

    // Puts a component (as insertBeforeItem) in the place of the VTIMEZONE directly inside the
    // VCALENDAR whose TZID is `tzid`. False when there is none.
    bool replaceZone(std::string_view tzid, std::string_view componentText);

    // The file's text, each line read with its own line end and each line written here (and a
    // last line read without one) with the file's (CR LF for a file of one line without one).
    std::string text() const;

    // The parameters of a content line as written ("LANGUAGE=de", "TZID=\"A;B\""), in order.
    static std::vector<std::string> parameters(std::string_view unfolded);
    // The parameter's name, upper-cased.
    static std::string parameterName(std::string_view parameter);
    // Builds "NAME;P1;P2:value" from the parameters of `original` that are not named in
    // `dropped` (compared without case) and those in `added`: an added parameter takes the place
    // of a dropped one of the same name, the others follow.
    static std::string line(std::string_view name, const Line* original,
                            const std::vector<std::string_view>& dropped,
                            const std::vector<std::string>& added, std::string_view value);
    // A content line folded at 75 octets, never inside a UTF-8 sequence, without a line end.
    static std::string fold(std::string_view unfolded);

private:
    // The own properties of the selected item, by index.
    template <typename Visit> void visitOwn(Visit visit) const;

    std::vector<Line> m_lines;
    std::optional<std::size_t> m_begin; // the selected item's BEGIN line
    std::size_t m_end = 0;              // its END line
    std::string m_lineEnd = "\r\n";     // the file's: CR LF, LF or CR
};

} // namespace quorvel::eventstore

/*
 * Converts the audit table's column layout to and from JSON and answers how wide a column is
 * drawn. Reading starts from the stored order, fills in the columns it lacks, then applies hidden
 * ids and widths, so those later steps can count on a complete order. A part of the wrong shape
 * discards everything read so far and returns the defaults, never a half-applied layout. Ids,
 * minimums and ideal widths come from the column specs in AuditLog.
 */
#include "app/operations/AuditColumnLayout.h"

#include <algorithm>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorvel::app::operations {

namespace {

// The largest width a stored layout may give a column; anything above is not a width.
constexpr std::int64_t auditLayoutWidthLimit = 10000;

// Gives nullopt when the value is not an array or an element is not a string, which makes the
// caller fall back to the defaults. Unknown ids and repeats are only skipped, the first place
// winning: ["time", "x", "time"] gives just the time column.
std::optional<std::vector<AuditColumn>> auditLayoutColumns(const boost::json::value& value)
{
    const boost::json::array* array = value.if_array();
    if (!array) {
        return std::nullopt;
    }
    std::vector<AuditColumn> columns;
    for (const boost::json::value& element : *array) {
        const boost::json::string* id = element.if_string();
        if (!id) {
            return std::nullopt;
        }
        const auto column = auditColumnFromID(std::string_view(id->data(), id->size()));
        if (column && std::find(columns.begin(), columns.end(), *column) == columns.end()) {
            columns.push_back(*column);
        }
    }
    return columns;
}

} // namespace

AuditColumnLayout AuditColumnLayout::defaults()
{
    return AuditColumnLayout{{auditColumns.begin(), auditColumns.end()}, {}, {}};
}

AuditColumnLayout AuditColumnLayout::fromJSON(const boost::json::value* value)
{
    const boost::json::object* object = value ? value->if_object() : nullptr;
    if (!object) {
        return defaults();
    }
    AuditColumnLayout layout;

    const boost::json::value* order = object->if_contains("order");
    // A missing "order" counts as an empty list, not as a bad shape, so stored hidden ids and
    // widths still apply to the default order.
    std::optional<std::vector<AuditColumn>> stored =
        order ? auditLayoutColumns(*order) : std::vector<AuditColumn>();
    if (!stored) {
        return defaults();
    }
    layout.order = std::move(*stored);
    // Missing columns go back to their default places, in default order.
    for (std::size_t place = 0; place < auditColumns.size(); ++place) {
        // Going through the places in ascending order matters: by this point the columns of all
        // earlier places are in the list, so `place` is a valid insertion index. A stored order
        // holding only the last default column becomes first, last, then first, second, last, and
        // so on up to the default order.
        const AuditColumn column = auditColumns[place];
        if (std::find(layout.order.begin(), layout.order.end(), column) == layout.order.end()) {
            layout.order.insert(layout.order.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(place, layout.order.size())),
                                column);
        }
    }

    if (const boost::json::value* hidden = object->if_contains("hidden")) {
        const auto columns = auditLayoutColumns(*hidden);
        if (!columns) {
            return defaults();
        }
        layout.hidden.insert(columns->begin(), columns->end());
        // Ids are unique here, so equal sizes mean that every column is hidden; the leftmost one
        // is shown again.
        if (layout.hidden.size() == auditColumns.size()) {
            layout.hidden.erase(layout.order.front());
        }
    }

    if (const boost::json::value* widths = object->if_contains("widths")) {
        const boost::json::object* members = widths->if_object();
        if (!members) {
            return defaults();
        }
        for (const auto& member : *members) {
            // An unsigned number is capped at 10001 before the cast, so a huge one fails the range
            // check below instead of wrapping to a negative or plausible width. A fraction or a
            // string gives nullopt.
            const std::optional<std::int64_t> width =
                member.value().is_int64() ? std::optional(member.value().get_int64())
                : member.value().is_uint64()
                    ? std::optional(static_cast<std::int64_t>(std::min<std::uint64_t>(
                          member.value().get_uint64(), auditLayoutWidthLimit + 1)))
                    : std::nullopt;
            // Checked before the id is looked up, so a bad width resets the layout even under an
            // unknown id.
            if (!width || *width < 0 || *width > auditLayoutWidthLimit) {
                return defaults();
            }
            const auto column =
                auditColumnFromID(std::string_view(member.key().data(), member.key().size()));
            if (!column || auditColumnSpec(*column).fixed) {
                continue;
            }
            layout.widths[*column] =
                std::max(static_cast<int>(*width), auditColumnSpec(*column).minimum);
        }
    }
    return layout;
}

boost::json::value AuditColumnLayout::toJSON() const
{
    boost::json::array orderIDs;
    for (AuditColumn column : order) {
        orderIDs.emplace_back(auditColumnSpec(column).id);
    }
    boost::json::array hiddenIDs;
    // Walking `order` rather than the set writes the hidden ids left to right.
    for (AuditColumn column : order) {
        if (hidden.count(column) > 0) {
            hiddenIDs.emplace_back(auditColumnSpec(column).id);
        }
    }
    boost::json::object widthsByID;
    for (const auto& [column, width] : widths) {
        widthsByID[auditColumnSpec(column).id] = width;
    }
    return boost::json::object{
        {"order", std::move(orderIDs)}, {"hidden", std::move(hiddenIDs)}, {"widths", widthsByID}};
}

int AuditColumnLayout::width(AuditColumn column) const
{
    const AuditColumnSpec& spec = auditColumnSpec(column);
    if (spec.fixed) {
        return spec.minimum;
    }
    const auto found = widths.find(column);
    // The minimum is applied again because `widths` is a public field that code can fill without
    // going through fromJSON.
    return found == widths.end() ? spec.ideal : std::max(found->second, spec.minimum);
}

} // namespace quorvel::app::operations

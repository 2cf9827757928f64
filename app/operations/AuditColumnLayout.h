#pragma once

// The audit table's column layout as the owner arranged it: the order of the ten columns, the
// hidden ones and the widths of the resizable ones, by column id. It is kept in the user defaults
// under "auditTableColumnCustomization" as
//
//     {"order": ["time", "decision", ...], "hidden": ["actor"], "widths": {"time": 170}}
//
// and never by position (as a header's saved state would be), so a column added or renamed later
// cannot inherit another's place. Reading forgives: unknown ids are ignored, a missing column
// takes its default place, a width below the column's minimum is raised to it, fixed columns
// keep their width, at least one column stays visible; a value of any other shape gives the
// default layout.
//
// Threads: any; plain values.

#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "app/operations/AuditLog.h"

namespace quorvel::app::operations {

inline constexpr std::string_view auditColumnLayoutKey = "auditTableColumnCustomization";

struct AuditColumnLayout
{
    std::vector<AuditColumn> order; // all ten, left to right
    std::set<AuditColumn> hidden;
    std::map<AuditColumn, int> widths; // resizable columns only; missing: the ideal width

    static AuditColumnLayout defaults();
    // `value` may be null (nothing stored).
    static AuditColumnLayout fromJSON(const boost::json::value* value);
    boost::json::value toJSON() const;

    int width(AuditColumn column) const;

    bool operator==(const AuditColumnLayout&) const = default;
};

} // namespace quorvel::app::operations

#pragma once

// The texts the screens show for values of the core's state: timestamps, durations, pretty JSON,
// identifiers made readable, and the labels of interfaces, actors, agent profiles, workspaces and
// the resources of audit events. Every function is pure and total: an absent or unusable input
// gets a fixed fallback text, so a screen can pass any field of the state without checks.
//
// Threads: any; nothing here keeps state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDate>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QTimeZone>

#include "app/ui/ComputerTimeZone.h"
#include "core_client/JSONValue.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::ui {

// U+2014 EM DASH, shown where there is nothing to show.
inline const QString noValueText = QStringLiteral("\u2014");

// An RFC 3339 date-time (with or without a fraction) shown as a medium date and a medium time in
// the locale and zone given. Absent: "—". Anything that does not parse comes back unchanged.
QString formattedTimestamp(const std::optional<std::string>& timestamp,
                           const QLocale& locale = QLocale(),
                           const QTimeZone& zone = computerTimeZone());

// A wall-clock time of day in the locale's short style ("9:30 AM"), and a date in its medium
// style ("Dec 21, 2026"), as formattedTimestamp() writes its parts.
QString formattedTimeOfDay(const QTime& time, const QLocale& locale = QLocale());
QString formattedDate(const QDate& date, const QLocale& locale = QLocale());

// "1 hour", "90 minutes", "61 seconds": the largest of hours, minutes and seconds that divides
// the count exactly.
QString humanizedDuration(std::int64_t seconds);

// Pretty JSON (sorted keys, two-space indent, "/" unescaped), with every character inside its
// strings that hides or moves text written as a "\uXXXX" escape. Absent or unencodable: "—".
QString formattedJSON(const std::optional<core_client::JSONValue>& value);

// "oauth-app_id" -> "OAUTH App ID", "setup.issueCredential" -> "Setup Issue Credential":
// separators and lower-to-upper case changes become blanks, known acronyms upper case, other
// words capitalised.
QString humanizedIdentifier(std::string_view identifier);

// The names as given, except that a name borne by more than one entry is followed by that
// entry's id ("Writer (writer-2)"), so that a list never shows two entries alike. `ids` runs
// parallel to `names`.
QStringList namesToldApart(const QStringList& names, const QStringList& ids);

QString interfaceLabel(std::string_view interface);
QString actorLabel(std::string_view actor, std::string_view interface);

// `state` may be null (not loaded yet); it is then treated as holding nothing.
QString profileLabel(const std::optional<std::string>& profileID,
                     const core_client::CoreState* state);
QString workspaceLabel(const std::optional<std::string>& workspaceID,
                       const core_client::CoreState* state);
// An agent's credential by its name, else its id.
QString credentialLabel(const std::optional<std::string>& credentialID,
                        const core_client::CoreState* state);
QString resourceLabel(const core_client::AuditEvent& event, const core_client::CoreState* state);

// The labels above are the names as stored, for searching; a screen shows a record's name as
// one of these gives it.

// A name of the owner's records (a connector, a profile, a workspace, a credential, a folder)
// as the screens show it: escaped as visibleName() does, and followed by the record's id when
// another of its kind looks the same ("Github (other)"); and what the owner should know of it
// beside the others of its kind (nameWarning()), for a "Check the name" line beside it. Such
// names may come from an agent in Configuration Mode.
struct ShownName
{
    QString text;
    std::optional<QString> warning;
};

// Each of `names` (ids parallel) shown beside the others.
std::vector<ShownName> shownNames(const QStringList& names, const QStringList& ids);

enum class NamedRecord
{
    connector,
    agentProfile,
    workspace,
    credential,
    humanProfile,
    folder,
};

// The names of the state's records of a kind, in the state's order, each shown beside the
// others; `ids` (if given) gets their ids.
std::vector<ShownName> shownRecordNames(const core_client::CoreState& state, NamedRecord kind,
                                        QStringList* ids = nullptr);
// One record's name shown beside the others of its kind. A record the state does not hold
// (or no state): its id, escaped (a workspace's as "Missing workspace (…)"), with no warning;
// no id: "—".
ShownName shownRecordName(const core_client::CoreState* state, NamedRecord kind,
                          const std::optional<std::string>& id);
// "Check the name: …" for a warning, else nothing.
QString nameWarningLine(const std::optional<QString>& warning);

// "a, b,, c, " -> ["a", "b", "c"]: pieces trimmed of white space, empty pieces dropped, order
// and duplicates kept.
QStringList commaSeparatedValues(QStringView text);

} // namespace quorvel::app::ui

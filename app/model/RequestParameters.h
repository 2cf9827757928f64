#pragma once

// Builders of the parameter objects that the model's actions send. Parameters are built as
// entries that may be absent; absent entries are dropped, while an explicit JSON null is sent so
// that the core clears that field. Numbers go out as JSON numbers (doubles).

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <QString>
#include <QStringList>

#include "core_client/JSONValue.h"
#include "core_client/records/AccessRecords.h"

namespace quorvel::app {

// {"enabled": …, "units": …, "window_seconds": …}; the one snake_case key among the actions'
// top-level parameters.
core_client::JSONValue rateLimitJSON(const core_client::RateLimit& rateLimit);

// A JSON array of the texts, in order, duplicates kept.
core_client::JSONValue strings(const QStringList& values);

core_client::JSONValue jsonText(const QString& value);

// The text as a JSON string; nothing when there is no text.
std::optional<core_client::JSONValue> optionalText(const std::optional<QString>& text);

// Keeps every entry whose value is present (JSON null included) and drops the absent ones.
core_client::JSONValue::Object compact(
    std::initializer_list<std::pair<std::string, std::optional<core_client::JSONValue>>> entries);

// The text without Unicode white space (line breaks included) at either end; nothing when
// nothing is left.
std::optional<QString> trimmedNonempty(const QString& text);

} // namespace quorvel::app

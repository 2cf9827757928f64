/*
 * Converts Qt text and rate limits to JSON values for request parameters. An absent text stays an
 * empty optional through optionalText, and compact then leaves its key out.
 */
#include "app/model/RequestParameters.h"

#include "foundation/Text.h"

namespace quorvel::app {

using core_client::JSONValue;

JSONValue rateLimitJSON(const core_client::RateLimit& rateLimit)
{
    return JSONValue(JSONValue::Object{
        {"enabled", JSONValue(rateLimit.enabled)},
        {"units", JSONValue(rateLimit.units)},
        {"window_seconds", JSONValue(rateLimit.windowSeconds)},
    });
}

JSONValue strings(const QStringList& values)
{
    JSONValue::Array array;
    array.reserve(static_cast<std::size_t>(values.size()));
    for (const auto& value : values) {
        array.emplace_back(value.toStdString());
    }
    return JSONValue(std::move(array));
}

JSONValue jsonText(const QString& value)
{
    return JSONValue(value.toStdString());
}

std::optional<core_client::JSONValue> optionalText(const std::optional<QString>& text)
{
    // A present but empty text still becomes the JSON string ""; only a missing one gives nothing.
    return text ? std::optional<core_client::JSONValue>(jsonText(*text)) : std::nullopt;
}

JSONValue::Object
compact(std::initializer_list<std::pair<std::string, std::optional<JSONValue>>> entries)
{
    JSONValue::Object object;
    for (const auto& [key, value] : entries) {
        // Tests the optional, not the JSON inside it, so a JSON null passes. For a repeated key
        // the last present value wins.
        if (value) {
            object.insert_or_assign(key, *value);
        }
    }
    return object;
}

std::optional<QString> trimmedNonempty(const QString& text)
{
    // Inner spaces stay: " a b " gives "a b".
    const std::string trimmed = foundation::trimWhitespace(text.toStdString());
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return QString::fromStdString(trimmed);
}

} // namespace quorvel::app

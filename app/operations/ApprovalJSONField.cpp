/*
 * Turns one JSON value into what a payload viewer lists: child fields in a stable order, leaf
 * text, type names, entry counts and the paging line. Object members go through a sort on their
 * keys' NFC forms, while array elements keep their own order. The functions share no state, and
 * the fields returned by children() hold pointers into the value passed in.
 */
#include "app/operations/ApprovalJSONField.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "app/ui/DisplayHelpers.h"
#include "app/ui/OutsideText.h"
#include "foundation/JsonWriteOptions.h"
#include "foundation/Text.h"

namespace quorvel::app::operations {

namespace {

// Only the paging text uses this step; how many children are listed depends on the limit given to
// children(), so a caller that pages has to raise its limit by the same amount.
constexpr int jsonPageSize = 50;

bool isAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A key with its NFC form, made only when the key is not ASCII (ASCII is its own NFC form).
struct SortableKey
{
    const std::string* key;
    std::string normalized;

    // An empty normalized form means the key is ASCII and stands for itself. The view is made
    // afresh on each call, so it stays right when the sort moves the struct and its string.
    std::string_view form() const
    {
        return normalized.empty() && !key->empty() ? std::string_view(*key) : normalized;
    }
};

bool keyOrderBefore(const SortableKey& a, const SortableKey& b)
{
    // UTF-8 byte order is code point order.
    const int order = a.form().compare(b.form());
    // Two different keys can share one NFC form, such as a precomposed é and an e with a combining
    // accent. Comparing their raw bytes then gives a fixed order, which the unstable partial sort
    // would not.
    return order != 0 ? order < 0 : *a.key < *b.key;
}

} // namespace

QString ApprovalJSONField::Label::text() const
{
    if (const auto* item = std::get_if<Item>(&id)) {
        // Widened before the 1 is added, so an index of 2147483647 reads as 2147483648 rather than
        // overflowing an int.
        return QStringLiteral("Item ") + QString::number(static_cast<qint64>(item->index) + 1);
    }
    const std::string& key = std::get<Key>(id).key;
    if (key.empty()) {
        return QStringLiteral("\"\"");
    }
    return ui::fromOutsideUtf8(key);
}

std::vector<ApprovalJSONField> ApprovalJSONField::children(const core_client::JSONValue& value,
                                                           int limit)
{
    // Clamped before the cast: -1 turned straight into size_t would become a huge limit and list
    // everything.
    const auto wanted = static_cast<std::size_t>(std::max(limit, 0));
    std::vector<ApprovalJSONField> fields;
    if (const auto* array = value.arrayValue()) {
        const std::size_t count = std::min(wanted, array->size());
        fields.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            fields.push_back({Label::item(static_cast<int>(index)), &(*array)[index]});
        }
    } else if (const auto* object = value.objectValue()) {
        std::vector<SortableKey> keys;
        keys.reserve(object->size());
        for (const auto& [key, member] : *object) {
            keys.push_back({&key, isAscii(key) ? std::string() : foundation::toNfc(key)});
        }
        const std::size_t count = std::min(wanted, keys.size());
        // Only the first count keys are put in order, so showing 50 of 10000 members doesn't sort
        // the rest.
        std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count),
                          keys.end(), keyOrderBefore);
        fields.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            const std::string& key = *keys[index].key;
            // The label copies the key, but the value pointer refers to the member inside the
            // object and dies with it.
            fields.push_back({Label::key(key), &object->find(key)->second});
        }
    }
    return fields;
}

QString ApprovalJSONField::scalarText(const core_client::JSONValue& value)
{
    // A blank string falls through to the JSON form below, since shown as it is it would look like
    // nothing at all.
    if (const auto* text = value.stringValue(); text && !foundation::isBlank(*text)) {
        return ui::fromOutsideUtf8(*text);
    }
    if (const auto* object = value.objectValue(); object && object->empty()) {
        return QStringLiteral("{}");
    }
    if (const auto* array = value.arrayValue(); array && array->empty()) {
        return QStringLiteral("[]");
    }
    return ui::formattedJSON(value);
}

QString jsonTypeName(const core_client::JSONValue& value)
{
    switch (value.kind()) {
    case core_client::JSONValue::Kind::Bool:
        return QStringLiteral("boolean");
    case core_client::JSONValue::Kind::Number:
        return QStringLiteral("number");
    case core_client::JSONValue::Kind::String:
        return QStringLiteral("string");
    case core_client::JSONValue::Kind::Array:
        return QStringLiteral("array");
    case core_client::JSONValue::Kind::Object:
        return QStringLiteral("object");
    case core_client::JSONValue::Kind::Null:
        break;
    }
    return QStringLiteral("null");
}

std::size_t jsonEntryCount(const core_client::JSONValue& value)
{
    if (const auto* array = value.arrayValue()) {
        return array->size();
    }
    if (const auto* object = value.objectValue()) {
        return object->size();
    }
    return 0;
}

bool jsonNodeStartsExpanded(const core_client::JSONValue& value, int depth)
{
    if (depth <= 0) {
        return true;
    }
    if (depth <= 2) {
        // Ten entries still open and eleven don't; a scalar counts 0 entries and so passes.
        return jsonEntryCount(value) < 11;
    }
    return false;
}

QString jsonPagingText(std::size_t count, int visibleCount)
{
    const auto shown = static_cast<std::size_t>(std::max(visibleCount, 0));
    if (shown >= count) {
        return {};
    }
    // The check above keeps this from wrapping below zero. With 60 entries and 50 shown, 10 remain
    // and the text offers the next 10, not 50.
    const std::size_t remaining = count - shown;
    return QStringLiteral("Show next %1 \u00b7 %2 remaining")
        .arg(std::min<std::size_t>(remaining, jsonPageSize))
        .arg(remaining);
}

} // namespace quorvel::app::operations

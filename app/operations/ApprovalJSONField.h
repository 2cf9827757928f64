#pragma once

// One child of a JSON container as the payload viewer lists it, and the pure rules the viewer
// follows: which children show, in which order, under which label, and how a leaf reads.
// Fields point into the value they were taken from: the caller keeps that value alive.
//
// Threads: any; nothing here keeps state.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include <QString>

#include "core_client/JSONValue.h"

namespace quorvel::app::operations {

struct ApprovalJSONField
{
    // The member of an object under a key, or the element of an array at a position from 0.
    struct Label
    {
        struct Key
        {
            std::string key;
            friend bool operator==(const Key&, const Key&) = default;
        };
        struct Item
        {
            int index = 0;
            friend bool operator==(const Item&, const Item&) = default;
        };

        std::variant<Key, Item> id;

        static Label key(std::string key) { return {Key{std::move(key)}}; }
        static Label item(int index) { return {Item{index}}; }

        // "Item 1" for the first element; a key as written, the empty key as two double quotes.
        QString text() const;

        friend bool operator==(const Label&, const Label&) = default;
    };

    Label id;
    const core_client::JSONValue* value = nullptr;

    // The first `limit` children (a negative limit is 0): elements in array order, members by
    // the code point order of their keys' NFC forms (ties by bytes); none for any other value.
    static std::vector<ApprovalJSONField> children(const core_client::JSONValue& value, int limit);

    // A non-blank string as it is; "{}" and "[]" for empty containers; anything else written as
    // pretty JSON with sorted keys ("—" when it cannot be written).
    static QString scalarText(const core_client::JSONValue& value);
};

// "boolean", "number", "string", "array", "object" or "null".
QString jsonTypeName(const core_client::JSONValue& value);

// The number of elements or members; 0 for any other value.
std::size_t jsonEntryCount(const core_client::JSONValue& value);

// Whether a node at this depth starts expanded: the root always; depths 1 and 2 unless the value
// holds 11 or more entries; never deeper.
bool jsonNodeStartsExpanded(const core_client::JSONValue& value, int depth);

// "Show next 50 · 70 remaining"; empty when every entry shows.
QString jsonPagingText(std::size_t count, int visibleCount);

} // namespace quorvel::app::operations

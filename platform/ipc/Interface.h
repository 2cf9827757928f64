#pragma once

// What one side of a connection exports: named selectors with typed arguments and, for calls
// that are answered, typed reply arguments. Both ends declare the interface they expect; a
// message whose selector or arguments do not match the declaration ends the connection.

#include <optional>
#include <string>
#include <vector>

namespace quorvel::ipc {

enum class ArgumentType
{
    Data,   // a byte buffer
    String, // UTF-8 text
    Int64,
    Bool,
};

struct ArgumentSpec
{
    ArgumentType type;
    bool isOptional = false; // nil is accepted in place of a value

    friend bool operator==(const ArgumentSpec&, const ArgumentSpec&) = default;
};

struct Selector
{
    std::string name;
    std::vector<ArgumentSpec> arguments;
    // Absent for one-way messages, which are never answered.
    std::optional<std::vector<ArgumentSpec>> reply;

    friend bool operator==(const Selector&, const Selector&) = default;
};

struct Interface
{
    std::string name;
    std::vector<Selector> selectors;

    const Selector* selector(const std::string& selectorName) const
    {
        for (const auto& candidate : selectors) {
            if (candidate.name == selectorName) {
                return &candidate;
            }
        }
        return nullptr;
    }

    friend bool operator==(const Interface&, const Interface&) = default;
};

} // namespace quorvel::ipc

/*
 * Checks a message's values against the declared arguments by comparing the counts first, then
 * each value with the spec at the same index, stopping at the first mismatch.
 */
#include "platform/ipc/Value.h"

#include "foundation/Text.h"

namespace quorvel::ipc {

namespace {

bool valueMatches(const ArgumentSpec& spec, const Value& value)
{
    // Settled before the type switch, so an optional argument of any type may be nil and a
    // required one may not.
    if (std::holds_alternative<Nil>(value)) {
        return spec.isOptional;
    }
    switch (spec.type) {
    case ArgumentType::Data:
        return std::holds_alternative<Data>(value);
    case ArgumentType::String: {
        const auto* text = std::get_if<std::string>(&value);
        return text != nullptr && foundation::isValidUtf8(*text);
    }
    case ArgumentType::Int64:
        return std::holds_alternative<std::int64_t>(value);
    case ArgumentType::Bool:
        return std::holds_alternative<bool>(value);
    }
    return false;
}

} // namespace

bool argumentsMatch(const std::vector<ArgumentSpec>& declared, const Arguments& arguments)
{
    // Has to come before the loop, which indexes both vectors by the declared count.
    if (declared.size() != arguments.size()) {
        return false;
    }
    for (std::size_t i = 0; i < declared.size(); ++i) {
        if (!valueMatches(declared[i], arguments[i])) {
            return false;
        }
    }
    return true;
}

} // namespace quorvel::ipc

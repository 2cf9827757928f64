#pragma once

// A free-form JSON value: request parameters, call results before they are decoded into typed
// records, and payloads. Immutable; copies are independent. Every JSON number is held as a
// double, objects are sorted maps compared as maps, and keys are kept exactly as received.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/JsonWriteOptions.h"
#include "foundation/Result.h"

namespace boost::json {
class value;
} // namespace boost::json

namespace quorvel::core_client {

class JSONValue final
{
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;

    enum class Kind
    {
        Bool,
        Number,
        String,
        Array,
        Object,
        Null,
    };

    JSONValue() = default;
    JSONValue(std::nullptr_t) {}
    JSONValue(bool value) : m_value(value) {}
    template <typename Number>
    requires(std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool>) JSONValue(Number value)
        : m_value(static_cast<double>(value))
    {}
    JSONValue(const char* value) : m_value(std::string(value)) {}
    JSONValue(std::string_view value) : m_value(std::string(value)) {}
    JSONValue(std::string value) : m_value(std::move(value)) {}
    JSONValue(Array value) : m_value(std::move(value)) {}
    JSONValue(Object value) : m_value(std::move(value)) {}

    // An object whose present values are texts and whose absent values are null.
    static JSONValue stringObject(const std::map<std::string, std::optional<std::string>>& values);

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool isNull() const { return kind() == Kind::Null; }

    // Each gives nothing (a null pointer) when the value is of another kind.
    const bool* boolValue() const { return std::get_if<bool>(&m_value); }
    const double* numberValue() const { return std::get_if<double>(&m_value); }
    const std::string* stringValue() const { return std::get_if<std::string>(&m_value); }
    const Array* arrayValue() const { return std::get_if<Array>(&m_value); }
    const Object* objectValue() const { return std::get_if<Object>(&m_value); }

    // The member of an object; nothing for a missing key or a value that is not an object.
    const JSONValue* member(std::string_view key) const;

    // Fails with "json_number_not_finite" or "json_too_deep".
    static foundation::Result<JSONValue> fromJson(const boost::json::value& value);
    // Fails with "json_number_not_finite" or "json_too_deep".
    foundation::Result<boost::json::value> toJson() const;

    static foundation::Result<JSONValue> decode(std::string_view bytes);
    foundation::Result<std::string> encode(const foundation::JsonWriteOptions& options = {}) const;

    friend bool operator==(const JSONValue&, const JSONValue&) = default;

private:
    // The order of the alternatives follows Kind.
    std::variant<bool, double, std::string, Array, Object, std::monostate> m_value{
        std::monostate{}};
};

} // namespace quorvel::core_client

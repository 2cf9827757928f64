#pragma once

// A JSON-RPC id as the bridge keeps it: a text or a finite number, or none (null, absent, or of
// another kind). Numbers are doubles, as a JavaScript reader holds them, so 1, 1.0 and 1e0 are
// one id, and the text "1" another.
//
// Threads: plain values.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quorvel::cli {

struct RpcId
{
    enum class Kind
    {
        none,
        text,
        number,
    };
    Kind kind = Kind::none;
    std::string text;
    double number = 0;

    static RpcId of(const boost::json::value& value);
    bool owed() const { return kind != Kind::none; }
    // The id as JSON: null, a string, or the number as JavaScript writes it.
    std::string json() const;

    friend bool operator<(const RpcId& a, const RpcId& b);
};

// A finite number as JavaScript writes it (Number.prototype.toString): 1, 1.5, 1e+21, 1e-7.
std::string javaScriptNumberText(double number);

} // namespace quorvel::cli

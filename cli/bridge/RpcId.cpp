/*
 * Reduces a JSON id to a value that can be compared and used as a map key, and writes it back as
 * JSON for an answer. Numbers go through `javaScriptNumberText`, which lays out the shortest
 * digits by the place of the decimal point.
 */
#include "cli/bridge/RpcId.h"

#include "foundation/Json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvel::cli {

RpcId RpcId::of(const boost::json::value& value)
{
    // Stays of kind none unless a branch below takes the value.
    RpcId id;
    if (const auto* text = value.if_string()) {
        id.kind = Kind::text;
        id.text = std::string(*text);
    } else if (const auto number = foundation::jsonNumber(value);
               number && std::isfinite(*number)) {
        id.kind = Kind::number;
        // -0 is 0 to a reader of the protocol.
        id.number = *number == 0 ? 0 : *number;
    }
    return id;
}

std::string RpcId::json() const
{
    switch (kind) {
    case Kind::text: {
        auto written = foundation::writeJson(boost::json::value(text));
        return written ? std::move(*written) : std::string("null");
    }
    case Kind::number:
        return javaScriptNumberText(number);
    case Kind::none:
        break;
    }
    return "null";
}

bool operator<(const RpcId& a, const RpcId& b)
{
    if (a.kind != b.kind) {
        return a.kind < b.kind;
    }
    // Two ids of kind none compare equal, their numbers both being 0. `of` lets no NaN in, which
    // would break the ordering.
    return a.kind == RpcId::Kind::text ? a.text < b.text : a.number < b.number;
}

std::string javaScriptNumberText(double number)
{
    if (number == 0 || !std::isfinite(number)) {
        return "0";
    }
    std::string sign = number < 0 ? "-" : "";
    char buffer[64];
    // Without a precision, this gives the fewest digits that read back as the same double.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(number),
                                            std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    const int k = static_cast<int>(digits.size());
    // `n` counts the digits before the decimal point: 123.45 has digits 12345, exponent 2 and `n`
    // 3.
    const int n = exponent + 1;
    // 1e20 has `n` 21 and is padded with 20 zeros; 1e21 goes on to the exponent form.
    if (k <= n && n <= 21) {
        return sign + digits + std::string(static_cast<std::size_t>(n - k), '0');
    }
    if (0 < n && n <= 21) {
        return sign + digits.substr(0, static_cast<std::size_t>(n)) + "." +
               digits.substr(static_cast<std::size_t>(n));
    }
    // 0.000001 has `n` -5, so five zeros precede the 1; 1e-7 has `n` -6 and keeps its exponent.
    if (-6 < n && n <= 0) {
        return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    }
    const int shown = n - 1;
    std::string text = sign + digits.substr(0, 1);
    if (k > 1) {
        text += "." + digits.substr(1);
    }
    return text + "e" + (shown < 0 ? "-" : "+") + std::to_string(std::abs(shown));
}

} // namespace quorvel::cli

#pragma once

// App pairing: another app on this computer opens a link of one of Quorvel's own URL schemes,
// the core turns it into a pending request, and the owner allows or declines it in a sheet.
// These are the core's two answers (decoded by the client's result decoding: camelCase field
// names, every field required) and the rule for which link texts are pairing links at all.
//
// Links carry the other app's pairing code: never log them.

#include <optional>
#include <string>

#include <QString>
#include <QStringList>

#include <boost/describe/class.hpp>

namespace quorvel::app {

// The answer of "pairing.begin". `clientName` is what the other app claims, not verified;
// `expiresAt` is kept as text and never compared with the clock here (the core enforces it).
struct AppPairingRequest
{
    std::string id;
    std::string clientName;
    std::string verification;
    std::string expiresAt;

    friend bool operator==(const AppPairingRequest&, const AppPairingRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(AppPairingRequest, (), (id, clientName, verification, expiresAt))

// The answer of "pairing.approve": where to hand control back, and the profile made.
struct AppPairingResult
{
    std::string callbackUrl;
    std::string profileId;
};
BOOST_DESCRIBE_STRUCT(AppPairingResult, (), (callbackUrl, profileId))

// The scheme of a link text exactly as written (RFC 3986: a letter, then letters, digits, "+",
// "-" or "." up to the first ":"), in its own letter case. Nothing when the text has white space
// or a control character anywhere, has no such scheme, or is not a URL strict parsing accepts.
std::optional<QString> urlSchemeOf(const QString& text);

// Whether the text is a link of one of the schemes (compared exactly, letter case included).
bool isPairingUrl(const QString& text, const QStringList& declaredSchemes);

} // namespace quorvel::app

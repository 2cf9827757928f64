/*
 * Turns the bytes of an update feed into a version and a download address, or an error. The feed
 * is a JSON object whose "feed" member is itself JSON, held as a string, beside a "signature" over
 * that string. read() checks size, envelope and signature in that order, and parses the inner
 * entry only once the signature matches. UpdateVersion supplies the strict parsing and the
 * ordering by which versions are compared.
 */
#include "app/shell/UpdateFeed.h"

#include "app/model/ExternalLinks.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace quorvel::app::shell {

namespace {

constexpr std::size_t maximumComponents = 16;
constexpr std::size_t maximumDigits = 9; // below 2^32, so the sum cannot overflow

foundation::Error malformed(std::string message)
{
    return {"feed_malformed", std::move(message)};
}

// A missing member gives nullopt, which callers report as malformed. The result is a view and not
// a copy, so the parsed document must outlive it.
std::optional<std::string_view> stringMember(const boost::json::object& object,
                                             std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return foundation::jsonString(*value);
}

} // namespace

UpdateVersion::UpdateVersion(QString text, std::vector<std::uint32_t> components)
    : m_text(std::move(text)), m_components(std::move(components))
{}

// Accepts only digits separated by single dots: "1.20.3" becomes 1, 20, 3. An empty text, "1..2",
// "1.", "v1" and "1.2-beta" are refused, as are a component of ten digits and a seventeenth
// component.
std::optional<UpdateVersion> UpdateVersion::parse(std::string_view text)
{
    std::vector<std::uint32_t> components;
    std::size_t start = 0;
    while (true) {
        // find() gives npos for the last component, and min() turns that into the end of the text.
        // For "1." the second round starts at the end, finds no digits and is refused.
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view digits = text.substr(start, end - start);
        if (digits.empty() || digits.size() > maximumDigits ||
            components.size() == maximumComponents) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (const char digit : digits) {
            if (digit < '0' || digit > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        }
        components.push_back(value);
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    // Only ASCII digits and dots are left at this point, so Latin-1 loses nothing. The text is
    // kept as written, leading zeros included.
    return UpdateVersion(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())),
                         std::move(components));
}

std::strong_ordering operator<=>(const UpdateVersion& left, const UpdateVersion& right)
{
    // Components compare as numbers and missing ones count as 0, so 1.10 is above 1.9, and 1.2
    // equals 1.2.0.
    const std::size_t count = std::max(left.m_components.size(), right.m_components.size());
    for (std::size_t index = 0; index < count; ++index) {
        const std::uint32_t a = index < left.m_components.size() ? left.m_components[index] : 0;
        const std::uint32_t b = index < right.m_components.size() ? right.m_components[index] : 0;
        if (a != b) {
            return a <=> b;
        }
    }
    return std::strong_ordering::equal;
}

UpdateFeed::UpdateFeed(UpdateVersion version, QString downloadAddress)
    : m_version(std::move(version)), m_downloadAddress(std::move(downloadAddress))
{}

foundation::Result<UpdateFeed> UpdateFeed::read(const QByteArray& bytes,
                                                const codesign::Ed25519PublicKey& key)
{
    return read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                          static_cast<std::size_t>(bytes.size())),
                key);
}

foundation::Result<UpdateFeed> UpdateFeed::read(std::span<const std::uint8_t> bytes,
                                                const codesign::Ed25519PublicKey& key)
{
    // Checked before parsing, so the limit also holds for callers that did not cap the bytes
    // themselves.
    if (bytes.size() > static_cast<std::size_t>(updateFeedMaximumSize)) {
        return malformed("The update feed is too large.");
    }
    auto envelope = foundation::parseJson(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!envelope || !envelope->is_object()) {
        return malformed("The update feed is not a JSON object.");
    }
    const auto entryText = stringMember(envelope->get_object(), "feed");
    const auto signatureText = stringMember(envelope->get_object(), "signature");
    if (!entryText || !signatureText) {
        return malformed("The update feed lacks its entry or its signature.");
    }
    const auto signature = codesign::decodeSignature(*signatureText);
    if (!signature) {
        return malformed("The update feed's signature is not a base64 Ed25519 signature.");
    }

    // The signature covers the prefix followed by the entry's exact text, so one made over the
    // entry alone does not match. Because the entry travels as a string, the signed bytes need no
    // re-serializing, where spacing or member order could differ.
    std::string signedBytes;
    signedBytes.reserve(updateFeedSignaturePrefix.size() + entryText->size());
    signedBytes.append(updateFeedSignaturePrefix);
    signedBytes.append(*entryText);
    if (!codesign::verifyEd25519(
            key,
            std::span(reinterpret_cast<const std::uint8_t*>(signedBytes.data()),
                      signedBytes.size()),
            *signature)) {
        return foundation::Error{"feed_signature_invalid",
                                 "The update feed's signature does not match this build's key."};
    }

    // From here on the content is vouched for by the key, yet its shape is still checked: a signed
    // entry can be malformed too.
    auto entry = foundation::parseJson(*entryText);
    if (!entry || !entry->is_object()) {
        return malformed("The update feed's entry is not a JSON object.");
    }
    const auto versionText = stringMember(entry->get_object(), "version");
    const auto downloadText = stringMember(entry->get_object(), "download_url");
    if (!versionText || !downloadText) {
        return malformed("The update feed's entry lacks its version or download address.");
    }
    auto version = UpdateVersion::parse(*versionText);
    if (!version) {
        return malformed("The update feed's version is not a version number.");
    }
    QString downloadAddress =
        QString::fromUtf8(downloadText->data(), static_cast<qsizetype>(downloadText->size()));
    // An address that is not an acceptable link fails the whole feed, even when the version would
    // not be newer. The text itself is kept, not the parsed link.
    if (!safeExternalUrl(downloadAddress)) {
        return malformed("The update feed's download address is not a web link.");
    }
    return UpdateFeed(std::move(*version), std::move(downloadAddress));
}

} // namespace quorvel::app::shell

#pragma once

// The signed update feed: which version of Quorvel is the newest and where people download it.
//
// The feed is a JSON object of two texts:
//
//     {"feed": "<entry>", "signature": "<base64 Ed25519 signature>"}
//
// The signature covers the UTF-8 bytes of updateFeedSignaturePrefix followed by the entry text,
// exactly as it stands in "feed" once the JSON string is read; the prefix keeps a feed signature
// from ever standing for any other message signed with the same key. The entry is itself a JSON
// object:
//
//     {"version": "1.4.0", "download_url": "https://quorvel.example/download"}
//
// "version" is one to sixteen dot-separated numbers; "download_url" is a web link that
// safeExternalUrl() accepts. Other keys are ignored. Nothing of the entry is read before the
// signature has been checked.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>

#include "foundation/Result.h"
#include "platform/codesign/Ed25519.h"

namespace quorvel::app::shell {

inline constexpr std::string_view updateFeedSignaturePrefix = "quorvel-update-feed\n";

// A feed larger than this is refused unread.
inline constexpr qint64 updateFeedMaximumSize = 64 * 1024;

// A version number compared component by component as numbers ("1.10" is newer than "1.9");
// missing trailing components count as 0 ("1.2" and "1.2.0" are the same version).
class UpdateVersion final
{
public:
    // Nothing unless the text is 1 to 16 components of 1 to 9 ASCII digits joined by ".".
    static std::optional<UpdateVersion> parse(std::string_view text);

    const QString& text() const { return m_text; }

    friend std::strong_ordering operator<=>(const UpdateVersion& left, const UpdateVersion& right);
    friend bool operator==(const UpdateVersion& left, const UpdateVersion& right)
    {
        return left <=> right == std::strong_ordering::equal;
    }

private:
    UpdateVersion(QString text, std::vector<std::uint32_t> components);

    QString m_text;
    std::vector<std::uint32_t> m_components;
};

class UpdateFeed final
{
public:
    // The entry of a feed whose signature the key verifies. Fails with "feed_malformed" (not the
    // layout above) or "feed_signature_invalid".
    static foundation::Result<UpdateFeed> read(std::span<const std::uint8_t> bytes,
                                               const codesign::Ed25519PublicKey& key);
    static foundation::Result<UpdateFeed> read(const QByteArray& bytes,
                                               const codesign::Ed25519PublicKey& key);

    const UpdateVersion& version() const { return m_version; }
    // The download page's address as the feed wrote it; open it only through safeExternalUrl().
    const QString& downloadAddress() const { return m_downloadAddress; }

private:
    UpdateFeed(UpdateVersion version, QString downloadAddress);

    UpdateVersion m_version;
    QString m_downloadAddress;
};

} // namespace quorvel::app::shell

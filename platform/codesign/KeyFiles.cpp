/*
 * Turns anchor keys and signing leaves into one-line JSON files and back, and issues new leaves.
 * Reading runs in a fixed order: check the member set and kind, decode the private key, wipe its
 * text in the parsed document, then compare the file's public key with the one derived from the
 * private key. Writing builds the text directly in a buffer that is wiped on destruction. Refused
 * files give "key_file_invalid", while issuing passes on the errors of key generation and
 * certificate making.
 */
#include "platform/codesign/KeyFiles.h"

#include "foundation/Base64.h"
#include "foundation/Json.h"

#include <boost/json/value.hpp>
#include <openssl/crypto.h>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::codesign {
namespace {

using foundation::Error;
using foundation::Result;

constexpr std::string_view anchorKind = "quorvel-anchor-key";
constexpr std::string_view leafKind = "quorvel-signing-leaf";

Error invalid(std::string message)
{
    return Error{"key_file_invalid", std::move(message)};
}

// Exactly the expected members, each a string except the format version: a key file with
// members we do not know was written by something we do not understand.
bool hasExactMembers(const boost::json::object& object,
                     std::initializer_list<std::string_view> keys)
{
    // Equal counts, with each expected name found below, leave no room for an extra member,
    // provided keys holds no name twice.
    if (object.size() != keys.size()) {
        return false;
    }
    for (const std::string_view key : keys) {
        const boost::json::value* value = object.if_contains(key);
        if (value == nullptr) {
            return false;
        }
        if (key == "format_version" ? foundation::jsonInteger(*value) != 1 : !value->is_string()) {
            return false;
        }
    }
    return true;
}

// Call after hasExactMembers has passed: at() throws on a missing name, and get_string() does not
// check the type. The view points into the object and must not outlive it.
std::string_view member(const boost::json::object& object, std::string_view key)
{
    const boost::json::string& text = object.at(key).get_string();
    return {text.data(), text.size()};
}

// The parsed document holds a copy of the private key; wipe it before the document goes.
void wipeMember(boost::json::object& object, std::string_view key)
{
    boost::json::string& text = object.at(key).as_string();
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
}

// The decoded seed passes through a plain vector, which is overwritten once SecretBytes holds a
// copy. A wrong length is caught by fromSeed, whose "key_invalid" is replaced so that callers see
// one code for a bad file.
Result<Ed25519PrivateKey> decodePrivateKey(std::string_view base64)
{
    std::optional<std::vector<std::uint8_t>> seed = foundation::base64Decode(base64);
    if (!seed) {
        return invalid("The private key is not base64.");
    }
    SecretBytes secret(seed->size());
    std::copy(seed->begin(), seed->end(), secret.data());
    if (!seed->empty()) {
        OPENSSL_cleanse(seed->data(), seed->size());
    }
    Result<Ed25519PrivateKey> key = Ed25519PrivateKey::fromSeed(secret.bytes());
    if (!key) {
        return invalid("The private key is not an Ed25519 key.");
    }
    return key;
}

Result<boost::json::object> parseKeyFile(std::string_view text, std::string_view kind,
                                         std::initializer_list<std::string_view> keys)
{
    Result<boost::json::value> document = foundation::parseJson(text);
    if (!document || !document->is_object()) {
        return invalid("The key file is not a JSON object.");
    }
    boost::json::object& object = document->as_object();
    if (!hasExactMembers(object, keys) || member(object, "kind") != kind) {
        // The members may not have passed the check here, so presence and type are tested first;
        // wipeMember would throw on a missing or non-string member.
        if (const boost::json::value* key = object.if_contains("private_key");
            key != nullptr && key->is_string()) {
            wipeMember(object, "private_key");
        }
        return invalid("The key file is not a " + std::string(kind) + " file.");
    }
    // Moved, because a copy would leave a second key text that the caller's wipe does not reach.
    return std::move(object);
}

} // namespace

SecretText::~SecretText()
{
    wipe();
}

SecretText::SecretText(SecretText&& other) noexcept : m_text(std::move(other.m_text))
{
    other.m_text.clear();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_text = std::move(other.m_text);
        other.m_text.clear();
    }
    return *this;
}

void SecretText::wipe()
{
    if (!m_text.empty()) {
        OPENSSL_cleanse(m_text.data(), m_text.size());
    }
}

// Written by hand rather than through the JSON writer so that no intermediate buffer keeps a
// copy of the key; every value is base64 or a fixed word and needs no escaping.
SecretText writeAnchorKeyFile(const Ed25519PrivateKey& anchor)
{
    const SecretBytes seed = anchor.seed();
    SecretText text;
    std::string& out = text.text();
    // Room for the whole line up front, since growing would free a buffer that still holds the
    // key. With 32-byte keys the line takes 28 + 18 + 17 + 44 + 16 + 44 + 3 = 170 characters.
    out.reserve(256);
    out += R"({"format_version":1,"kind":")";
    out += anchorKind;
    out += R"(","private_key":")";
    SecretText encoded(foundation::base64Encode(seed.bytes()));
    out += encoded.view();
    out += R"(","public_key":")";
    out += encodeKey(anchor.publicKey());
    out += "\"}\n";
    return text;
}

Result<Ed25519PrivateKey> readAnchorKeyFile(std::string_view text)
{
    Result<boost::json::object> object =
        parseKeyFile(text, anchorKind, {"format_version", "kind", "private_key", "public_key"});
    if (!object) {
        return object.error();
    }
    Result<Ed25519PrivateKey> key = decodePrivateKey(member(*object, "private_key"));
    // Wiped before the result is looked at, so that the text also goes when decoding failed.
    wipeMember(*object, "private_key");
    if (!key) {
        return key.error();
    }
    // A public key that does not decode gives nullopt, which differs from any key, so it ends in
    // this error too.
    if (decodePublicKey(member(*object, "public_key")) != key->publicKey()) {
        return invalid("The anchor key file's public key does not match its private key.");
    }
    return key;
}

SecretText writeSigningLeafFile(const SigningLeaf& leaf)
{
    const SecretBytes seed = leaf.key.seed();
    SecretText text;
    std::string& out = text.text();
    // As for the anchor file, this avoids growth: all but subject_ou takes 298 characters, which
    // leaves 214 for it.
    out.reserve(512);
    out += R"({"format_version":1,"kind":")";
    out += leafKind;
    out += R"(","subject_ou":")";
    out += leaf.certificate.subjectOU;
    out += R"(","public_key":")";
    out += encodeKey(leaf.certificate.publicKey);
    out += R"(","anchor_signature":")";
    out += encodeKey(leaf.certificate.anchorSignature);
    out += R"(","private_key":")";
    SecretText encoded(foundation::base64Encode(seed.bytes()));
    out += encoded.view();
    out += "\"}\n";
    return text;
}

Result<SigningLeaf> readSigningLeafFile(std::string_view text)
{
    Result<boost::json::object> object = parseKeyFile(
        text, leafKind,
        {"format_version", "kind", "subject_ou", "public_key", "anchor_signature", "private_key"});
    if (!object) {
        return object.error();
    }
    Result<Ed25519PrivateKey> key = decodePrivateKey(member(*object, "private_key"));
    wipeMember(*object, "private_key");
    if (!key) {
        return key.error();
    }
    const std::optional<Ed25519PublicKey> publicKey =
        decodePublicKey(member(*object, "public_key"));
    const std::optional<Ed25519Signature> anchorSignature =
        decodeSignature(member(*object, "anchor_signature"));
    const std::string subjectOU(member(*object, "subject_ou"));
    // The anchor signature is checked for form here, 64 bytes in base64; verifying it would need
    // the anchor's public key, which this function is not given.
    if (!publicKey || !anchorSignature || !isValidTeamIdentifier(subjectOU)) {
        return invalid("The signing leaf's certificate is malformed.");
    }
    if (*publicKey != key->publicKey()) {
        return invalid("The signing leaf's private key does not belong to its certificate.");
    }
    return SigningLeaf{LeafCertificate{subjectOU, *publicKey, *anchorSignature}, std::move(*key)};
}

// Each call makes a new key pair. The certificate is issued over the public half; the private half
// stays in key until it moves into the leaf, so a failed issue discards it.
Result<SigningLeaf> issueSigningLeaf(const Ed25519PrivateKey& anchor, std::string subjectOU)
{
    Result<Ed25519PrivateKey> key = Ed25519PrivateKey::generate();
    if (!key) {
        return key.error();
    }
    Result<LeafCertificate> certificate =
        LeafCertificate::issue(anchor, std::move(subjectOU), key->publicKey());
    if (!certificate) {
        return certificate.error();
    }
    return SigningLeaf{std::move(*certificate), std::move(*key)};
}

} // namespace quorvel::codesign

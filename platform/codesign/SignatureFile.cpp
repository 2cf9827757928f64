/*
 * Writes and reads signature files: a JSON object holding a payload as a string and, when a leaf
 * signs, a signature over that string. createSignatureFile serialises the payload once, signs
 * those bytes behind a fixed prefix and stores them unchanged; readSignatureFile verifies the
 * stored string as it stands and never serialises it again. Without a leaf the file is ad hoc and
 * carries neither certificate nor signature. The executable's digest is only carried in and out
 * here; nothing in these functions hashes an executable. A leaf that none of the given anchors
 * issued is reported in the result, not treated as an error.
 */
#include "platform/codesign/SignatureFile.h"

#include "foundation/Json.h"
#include "foundation/Text.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvel::codesign {
namespace {

using foundation::Error;
using foundation::Result;

// Part of every signed message, so changing it makes existing signatures fail.
constexpr std::string_view signedPrefix = "quorvel-codesign signature v1\n";

Error invalid(std::string message)
{
    return Error{"signature_invalid", std::move(message)};
}

bool isWordCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// An empty text is not a word, and maximum is inclusive.
bool isWord(std::string_view text, std::size_t maximum)
{
    return !text.empty() && text.size() <= maximum &&
           std::all_of(text.begin(), text.end(), isWordCharacter);
}

// The prefix keeps a leaf's signature over a signature file apart from an anchor's signature
// over a leaf, even if one key were used for both.
std::string signedBytes(std::string_view payload)
{
    std::string bytes(signedPrefix);
    bytes += payload;
    return bytes;
}

std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view view(const boost::json::string& text)
{
    return {text.data(), text.size()};
}

// Gives null both for a missing member and for one that is not a string. Where that difference
// matters, as with the optional "signature", look the member up with if_contains instead.
const boost::json::string* stringMember(const boost::json::object& object, std::string_view key)
{
    const boost::json::value* value = object.if_contains(key);
    return value != nullptr ? value->if_string() : nullptr;
}

// Refuses unknown members but does not notice missing ones; callers check for those themselves.
bool hasOnlyMembers(const boost::json::object& object,
                    std::initializer_list<std::string_view> allowed)
{
    return std::all_of(object.begin(), object.end(), [&](const boost::json::key_value_pair& m) {
        return std::find(allowed.begin(), allowed.end(), m.key()) != allowed.end();
    });
}

// Applies the same limits as createSignatureFile. An empty object is accepted too, although the
// writer leaves the member out when there is nothing to put in it.
Result<std::map<std::string, std::string>> readInfo(const boost::json::value& value)
{
    const boost::json::object* object = value.if_object();
    if (object == nullptr || object->size() > signatureInfoMaximumCount) {
        return invalid("The signature's info values are malformed.");
    }
    std::map<std::string, std::string> info;
    for (const auto& [key, entry] : *object) {
        const boost::json::string* text = entry.if_string();
        if (!isValidInfoKey(key) || text == nullptr || !isValidInfoValue(view(*text))) {
            return invalid("The signature's info values are malformed.");
        }
        info.emplace(std::string(key), std::string(view(*text)));
    }
    return info;
}

// Checks form only: the members, the identifier and the base64 values. Whether the anchor
// signature holds is decided later by isIssuedByAnyOf.
Result<LeafCertificate> readCertificate(const boost::json::value& value)
{
    const boost::json::object* object = value.if_object();
    if (object == nullptr ||
        !hasOnlyMembers(*object, {"subject_ou", "public_key", "anchor_signature"})) {
        return invalid("The signature's certificate is malformed.");
    }
    const boost::json::string* subjectOU = stringMember(*object, "subject_ou");
    const boost::json::string* publicKey = stringMember(*object, "public_key");
    const boost::json::string* anchorSignature = stringMember(*object, "anchor_signature");
    if (subjectOU == nullptr || publicKey == nullptr || anchorSignature == nullptr ||
        !isValidTeamIdentifier(view(*subjectOU))) {
        return invalid("The signature's certificate is malformed.");
    }
    const std::optional<Ed25519PublicKey> key = decodePublicKey(view(*publicKey));
    const std::optional<Ed25519Signature> signature = decodeSignature(view(*anchorSignature));
    if (!key || !signature) {
        return invalid("The signature's certificate is malformed.");
    }
    return LeafCertificate{std::string(view(*subjectOU)), *key, *signature};
}

} // namespace

// Takes exactly two lower-case hex digits per byte. Upper case is refused, so each digest has a
// single accepted spelling.
std::optional<foundation::Sha256Digest> decodeDigest(std::string_view hex)
{
    foundation::Sha256Digest digest{};
    if (hex.size() != digest.size() * 2) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "a3", high is 10 and low is 3, giving 10 * 16 + 3 = 163.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

bool isValidSigningIdentifier(std::string_view identifier)
{
    return isWord(identifier, 255);
}

bool isValidInfoKey(std::string_view key)
{
    return isWord(key, 128);
}

// Allows 1 to 1024 bytes, counted as bytes and not as characters. Tabs and newlines are refused
// along with the other control characters.
bool isValidInfoValue(std::string_view value)
{
    return !value.empty() && value.size() <= 1024 && foundation::isValidUtf8(value) &&
           std::none_of(value.begin(), value.end(), [](char c) {
               // Without the cast, the bytes of non-ASCII characters would be negative where char
               // is signed and would be refused as control characters.
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7F;
           });
}

// A null leaf makes an ad-hoc signature. Otherwise leaf->key must belong to leaf->certificate:
// that is not checked here, and a mismatched pair yields a file that readSignatureFile rejects.
Result<std::string> createSignatureFile(std::string_view identifier,
                                        const foundation::Sha256Digest& executableHash,
                                        const std::map<std::string, std::string>& info,
                                        const SigningLeaf* leaf)
{
    if (!isValidSigningIdentifier(identifier)) {
        return Error{"identifier_invalid",
                     "A signing identifier is 1 to 255 letters, digits, '.', '-' or '_'."};
    }
    if (info.size() > signatureInfoMaximumCount ||
        !std::all_of(info.begin(), info.end(), [](const auto& entry) {
            return isValidInfoKey(entry.first) && isValidInfoValue(entry.second);
        })) {
        return Error{"info_invalid", "An info key or value is not allowed in a signature."};
    }

    boost::json::object payload;
    payload["format_version"] = 1;
    payload["identifier"] = identifier;
    payload["executable_sha256"] = foundation::hexEncode(executableHash);
    if (!info.empty()) {
        boost::json::object values;
        for (const auto& [key, value] : info) {
            values[key] = value;
        }
        payload["info"] = std::move(values);
    }
    if (leaf != nullptr) {
        // The certificate sits inside the payload, so the leaf's signature covers it together with
        // the identifier, the digest and the info values.
        payload["certificate"] = boost::json::object{
            {"subject_ou", leaf->certificate.subjectOU},
            {"public_key", encodeKey(leaf->certificate.publicKey)},
            {"anchor_signature", encodeKey(leaf->certificate.anchorSignature)},
        };
    }
    // This exact text is both signed and stored. Building it a second time for either use would
    // risk a difference in bytes, and with it a signature that does not verify.
    Result<std::string> payloadText = foundation::writeJson(payload, {.sortedKeys = true});
    if (!payloadText) {
        return payloadText.error();
    }

    boost::json::object file;
    file["payload"] = *payloadText;
    if (leaf != nullptr) {
        const std::string message = signedBytes(*payloadText);
        Result<Ed25519Signature> signature = leaf->key.sign(asBytes(message));
        if (!signature) {
            return signature.error();
        }
        file["signature"] = encodeKey(*signature);
    }
    Result<std::string> text = foundation::writeJson(file, {.sortedKeys = true});
    if (!text) {
        return text.error();
    }
    // The final newline lies outside the payload string, so it has no part in what is signed.
    return *text + "\n";
}

// Checks the form of the payload first, then the leaf's signature, and last who issued the leaf.
// An error returns no information at all, so callers never see a partly read signature.
Result<SigningInformation> readSignatureFile(std::string_view bytes,
                                             std::span<const Ed25519PublicKey> anchors)
{
    // Tested before parsing, so an oversized input costs no parsing work.
    if (bytes.size() > signatureFileMaximumSize) {
        return invalid("The signature file is too large.");
    }
    Result<boost::json::value> file = foundation::parseJson(bytes);
    if (!file || !file->is_object() ||
        !hasOnlyMembers(file->get_object(), {"payload", "signature"})) {
        return invalid("The signature file is not a signature.");
    }
    const boost::json::string* payloadText = stringMember(file->get_object(), "payload");
    // Kept as a raw value so that a signature of the wrong type is an error instead of passing for
    // an absent one, which would make the file look ad hoc.
    const boost::json::value* signatureValue = file->get_object().if_contains("signature");
    if (payloadText == nullptr || (signatureValue != nullptr && !signatureValue->is_string())) {
        return invalid("The signature file is not a signature.");
    }

    Result<boost::json::value> payloadDocument = foundation::parseJson(view(*payloadText));
    if (!payloadDocument || !payloadDocument->is_object()) {
        return invalid("The signature's payload is not a JSON object.");
    }
    const boost::json::object& payload = payloadDocument->get_object();
    // An unknown member is refused instead of skipped, so a payload that says more than this
    // reader understands is not accepted on the part it does.
    if (!hasOnlyMembers(payload, {"format_version", "identifier", "executable_sha256", "info",
                                  "certificate"})) {
        return invalid("The signature's payload has members this version does not know.");
    }
    const boost::json::value* version = payload.if_contains("format_version");
    if (version == nullptr || foundation::jsonInteger(*version) != 1) {
        return invalid("The signature's format version is not supported.");
    }

    SigningInformation information;
    const boost::json::string* identifier = stringMember(payload, "identifier");
    if (identifier == nullptr || !isValidSigningIdentifier(view(*identifier))) {
        return invalid("The signature's identifier is malformed.");
    }
    information.identifier = std::string(view(*identifier));

    const boost::json::string* digestText = stringMember(payload, "executable_sha256");
    // A missing member and a malformed one both end as an empty optional and share one error.
    const std::optional<foundation::Sha256Digest> digest =
        digestText != nullptr ? decodeDigest(view(*digestText)) : std::nullopt;
    if (!digest) {
        return invalid("The signature's executable digest is malformed.");
    }
    information.executableHash = *digest;

    if (const boost::json::value* info = payload.if_contains("info")) {
        Result<std::map<std::string, std::string>> values = readInfo(*info);
        if (!values) {
            return values.error();
        }
        information.info = std::move(*values);
    }

    const boost::json::value* certificateValue = payload.if_contains("certificate");
    // The ad-hoc case: there is no leaf key to check anything with, so a signature here is a
    // contradiction. teamIdentifier and hasTrustedAnchor are left as SigningInformation
    // initialises them.
    if (certificateValue == nullptr) {
        if (signatureValue != nullptr) {
            return invalid("An ad-hoc signature carries a signature without a certificate.");
        }
        return information;
    }
    Result<LeafCertificate> certificate = readCertificate(*certificateValue);
    if (!certificate) {
        return certificate.error();
    }
    // Once a certificate is present the signature is mandatory. Otherwise a certificate copied
    // from another file would be enough to claim its team.
    const std::optional<Ed25519Signature> signature =
        signatureValue != nullptr ? decodeSignature(view(signatureValue->get_string()))
                                  : std::nullopt;
    if (!signature) {
        return invalid("The signature file's signature is missing or malformed.");
    }
    // Uses the payload string as it came out of the file, so member order and spacing inside it
    // need not match what this writer would produce.
    const std::string message = signedBytes(view(*payloadText));
    // This proves only that the holder of the leaf key signed the payload; the leaf key comes from
    // that same payload, so it says nothing yet about who issued the leaf.
    if (!verifyEd25519(certificate->publicKey, asBytes(message), *signature)) {
        return invalid("The signature file was not signed by its leaf key.");
    }
    // Set even when the next line yields false, so code that relies on the team identifier must
    // look at hasTrustedAnchor as well.
    information.teamIdentifier = certificate->subjectOU;
    information.hasTrustedAnchor = certificate->isIssuedByAnyOf(anchors);
    return information;
}

} // namespace quorvel::codesign

/*
 * Holds the SSH connection form as the text the user typed, and converts it both ways: from a
 * saved connector into fields, and from fields into request parameters. Numbers are parsed and
 * printed with integer arithmetic only, so a saved limit shown in seconds or KiB reads back as the
 * same milliseconds or bytes. validationMessage() is meant to pass before parameters() is used,
 * since the latter puts 0 where a number does not parse. Both go through the same trimming and
 * parsing helpers, so the value checked is the value sent. After a newer save, reconcile() merges
 * it into a draft that is still being edited.
 */
#include "app/editors/SSHConnectionDraft.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core_client/records/ConnectorRecords.h"
#include "foundation/Base64.h"
#include "foundation/Text.h"

namespace quorvel::app::editors {

namespace {

// Scales turn the typed unit into the stored one, and the bounds are in the stored unit: 100 to
// 45000 milliseconds is 0.1 to 45 seconds, and 1024 to 262144 bytes is 1 to 256 KiB. The messages
// in validationMessage() spell out these ranges and must change with them.
constexpr std::int64_t sshTimeoutScale = 1000;
constexpr std::int64_t sshTimeoutLowest = 100;
constexpr std::int64_t sshTimeoutHighest = 45000;
constexpr std::int64_t sshOutputScale = 1024;
constexpr std::int64_t sshOutputLowest = 1024;
constexpr std::int64_t sshOutputHighest = 262144;

std::string sshTrimmed(const QString& text)
{
    return foundation::trimWhitespace(text.toStdString());
}

bool isSSHAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// An optional sign and ASCII digits, nothing else, within 64 bits. Written out by hand because
// the library converters skip blanks, stop at junk or wrap around.
std::optional<std::int64_t> sshDecimalInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated as a negative number, whose range holds the magnitude of every int64.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (!isSSHAsciiDigit(c)) {
            return std::nullopt;
        }
        const int digit = c - '0';
        // The first test keeps value * 10 from overflowing, the second keeps the digit from
        // passing the end. At -922337203685477580 a digit 8 still fits and gives exactly the
        // lowest int64, while a 9 is refused.
        if (value < lowest / 10 || value * 10 < lowest + digit) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    // The lowest int64 has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (value == lowest) {
        return std::nullopt;
    }
    return -value;
}

// Parses without a range check, so "0" or "-5" yields a number here; validationMessage() applies 1
// to 65535. Blanks around the number and a leading "+" are accepted.
std::optional<std::int64_t> sshPort(const QString& port)
{
    return sshDecimalInteger(sshTrimmed(port));
}

// The decimal text times `scale`, when that product is a whole number within [lowest, highest].
// The digits are multiplied as written, so leading zeros and trailing fraction zeros change
// nothing and no rounding can slip a value in or out of range.
std::optional<std::int64_t> sshScaledInteger(const QString& text, std::int64_t scale,
                                             std::int64_t lowest, std::int64_t highest)
{
    const std::string trimmed = sshTrimmed(text);
    if (foundation::graphemeCount(trimmed) > 32) {
        return std::nullopt;
    }
    std::string whole;
    std::string fraction;
    bool point = false;
    // Point and comma both count as the decimal mark, and only one may appear: "1,5" equals "1.5",
    // "1,000" means 1, and "1,000.5" is refused. Signs and inner blanks are refused as well, while
    // ".5" and "5." pass.
    for (char c : trimmed) {
        if (isSSHAsciiDigit(c)) {
            (point ? fraction : whole).push_back(c);
        } else if ((c == '.' || c == ',') && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (whole.empty() && fraction.empty()) {
        return std::nullopt;
    }
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    // Least significant digit first.
    std::vector<std::int64_t> product;
    const std::string digits = whole + fraction;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        product.push_back(*it - '0');
    }
    // Schoolbook multiplication with carries, ignoring the decimal mark for now. For "1.5" and
    // scale 1000 the digits 15 become 15000, stored as 0, 0, 0, 5, 1.
    std::int64_t carry = 0;
    for (std::int64_t& digit : product) {
        const std::int64_t value = digit * scale + carry;
        digit = value % 10;
        carry = value / 10;
    }
    while (carry > 0) {
        product.push_back(carry % 10);
        carry /= 10;
    }
    const std::size_t fractionDigits = fraction.size();
    // The lowest digits, as many as the fraction had, now stand behind the decimal mark and must
    // all be zero. "1.5" drops one zero from 15000 and leaves 1500, whereas "0.0005" gives 5000
    // with four fraction digits, meets the 5 and is refused as half a millisecond.
    for (std::size_t i = 0; i < fractionDigits && i < product.size(); ++i) {
        if (product[i] != 0) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    for (std::size_t i = product.size(); i > fractionDigits; --i) {
        // Up to 32 typed digits can exceed int64, so the room left is checked before multiplying.
        if (value > (std::numeric_limits<std::int64_t>::max() - product[i - 1]) / 10) {
            return std::nullopt; // far above any range
        }
        value = value * 10 + product[i - 1];
    }
    if (value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

// value / divisor as an exact plain decimal: no exponent, no grouping, "." and no trailing
// zeros. The divisors used here (1000, 1024) divide a power of ten, so the digits end.
QString sshExactQuotient(std::int64_t value, std::int64_t divisor)
{
    const bool negative = value < 0;
    // Magnitudes as unsigned, so the lowest int64 has one as well.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const auto unsignedDivisor = static_cast<std::uint64_t>(divisor);
    std::string text = std::to_string(magnitude / unsignedDivisor);
    std::uint64_t remainder = magnitude % unsignedDivisor;
    if (remainder != 0) {
        text.push_back('.');
        // Long division, one digit per round: 1536 / 1024 leaves 512, then 5120 / 1024 gives 5
        // with nothing left, hence "1.5". The cap of 64 rounds would end the loop for a divisor
        // whose digits repeat forever.
        for (int i = 0; i < 64 && remainder != 0; ++i) {
            remainder *= 10;
            text.push_back(static_cast<char>('0' + remainder / unsignedDivisor));
            remainder %= unsignedDivisor;
        }
    }
    if (negative) {
        text.insert(text.begin(), '-');
    }
    return QString::fromStdString(text);
}

bool isSSHHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isSSHAsciiDigit(c) || c == '.' ||
           c == ':' || c == '_' || c == '-';
}

bool isValidSSHHost(const std::string& host)
{
    if (host.empty() || foundation::graphemeCount(host) > 253) {
        return false;
    }
    for (char c : host) {
        if (!isSSHHostCharacter(c)) {
            return false;
        }
    }
    return true;
}

bool isValidSSHUser(const std::string& user)
{
    if (user.empty() || foundation::graphemeCount(user) > 256) {
        return false;
    }
    // Control bytes never occur inside a multi-byte UTF-8 sequence.
    for (char c : user) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and have them
        // pass for control bytes; the cast keeps non-ASCII names valid.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

bool isValidSSHHostKeyFingerprint(const std::string& fingerprint)
{
    constexpr std::string_view prefix = "SHA256:";
    // A SHA-256 digest has 32 bytes, which Base64 writes as 43 characters plus one "=". The
    // fingerprint omits that "=", so the length is 7 + 43 = 50, and the padding is put back before
    // decoding.
    if (!fingerprint.starts_with(prefix) || foundation::graphemeCount(fingerprint) != 50) {
        return false;
    }
    const std::string body = fingerprint.substr(prefix.size());
    const auto digest = foundation::base64Decode(body + "=");
    if (!digest || digest->size() != 32) {
        return false;
    }
    // The 43 characters carry 258 bits for a 256-bit digest, so the last one has two spare bits.
    // Encoding again and comparing accepts just the one spelling in which they are zero.
    std::string encoded = foundation::base64Encode(std::span<const std::uint8_t>(*digest));
    std::erase(encoded, '=');
    return std::string(prefix) + encoded == fingerprint;
}

core_client::JSONValue sshOptionalText(const std::optional<QString>& text)
{
    if (!text) {
        return core_client::JSONValue(nullptr);
    }
    return core_client::JSONValue(text->toStdString());
}

} // namespace

SSHConnectionDraft::SSHConnectionDraft(const core_client::Connector* connector,
                                       const QString& initialCategory)
{
    // A connector without SSH settings is treated like none at all: its name is not copied, and
    // the draft starts from defaults. revision stays unset, so parameters() sends no
    // "expectedUpdatedAt".
    if (!connector || !connector->ssh) {
        port = QStringLiteral("22");
        authentication = QStringLiteral("privateKey");
        timeoutSeconds = QStringLiteral("30");
        outputKiB = QStringLiteral("256");
        displayCategory = initialCategory;
        return;
    }
    const core_client::SSHConnectorConfig& ssh = *connector->ssh;
    name = QString::fromStdString(connector->name);
    host = QString::fromStdString(ssh.connection.host);
    port = QString::number(ssh.connection.port);
    user = QString::fromStdString(ssh.connection.user);
    fingerprint = QString::fromStdString(ssh.connection.hostKeySha256);
    authentication = QString::fromStdString(ssh.authentication.value_or("privateKey"));
    timeoutSeconds = sshExactQuotient(ssh.limits.timeoutMs, sshTimeoutScale);
    outputKiB = sshExactQuotient(ssh.limits.outputBytes, sshOutputScale);
    if (connector->displayCategory) {
        displayCategory = QString::fromStdString(*connector->displayCategory);
    }
    revision = QString::fromStdString(connector->updatedAt);
}

// Returns the message for the first field that fails, in the order of the checks, or nothing when
// all of them pass. The authentication method is compared as it stands, without trimming.
std::optional<QString> SSHConnectionDraft::validationMessage() const
{
    const std::string trimmedName = sshTrimmed(name);
    if (trimmedName.empty() || foundation::graphemeCount(trimmedName) > 200) {
        return QStringLiteral("Enter a connection name of up to 200 characters.");
    }
    if (!isValidSSHHost(sshTrimmed(host))) {
        return QStringLiteral("Enter a hostname or IP address, without ssh:// or a username.");
    }
    const std::optional<std::int64_t> parsedPort = sshPort(port);
    if (!parsedPort || *parsedPort < 1 || *parsedPort > 65535) {
        return QStringLiteral("Enter a port between 1 and 65535.");
    }
    if (!isValidSSHUser(sshTrimmed(user))) {
        return QStringLiteral("Enter the SSH username.");
    }
    if (!isValidSSHHostKeyFingerprint(sshTrimmed(fingerprint))) {
        return QStringLiteral("Enter the verified server fingerprint in SHA256:… format.");
    }
    if (authentication != QLatin1String("privateKey") &&
        authentication != QLatin1String("password")) {
        return QStringLiteral("Choose an SSH authentication method.");
    }
    if (!sshScaledInteger(timeoutSeconds, sshTimeoutScale, sshTimeoutLowest, sshTimeoutHighest)) {
        return QStringLiteral("Enter a timeout from 0.1 to 45 seconds, in whole milliseconds.");
    }
    if (!sshScaledInteger(outputKiB, sshOutputScale, sshOutputLowest, sshOutputHighest)) {
        return QStringLiteral("Enter an output limit from 1 to 256 KiB, in whole bytes.");
    }
    return std::nullopt;
}

// An unset category is sent as an explicit null, while an unset revision leaves its key out
// altogether.
core_client::JSONValue::Object SSHConnectionDraft::parameters(const QString& connectorID) const
{
    using core_client::JSONValue;
    JSONValue::Object connection{
        {"host", JSONValue(sshTrimmed(host))},
        {"port", JSONValue(sshPort(port).value_or(0))},
        {"user", JSONValue(sshTrimmed(user))},
        {"host_key_sha256", JSONValue(sshTrimmed(fingerprint))},
    };
    JSONValue::Object limits{
        {"timeout_ms", JSONValue(sshScaledInteger(timeoutSeconds, sshTimeoutScale, sshTimeoutLowest,
                                                  sshTimeoutHighest)
                                     .value_or(0))},
        {"output_bytes",
         JSONValue(sshScaledInteger(outputKiB, sshOutputScale, sshOutputLowest, sshOutputHighest)
                       .value_or(0))},
    };
    JSONValue::Object ssh{
        {"authentication", JSONValue(authentication.toStdString())},
        {"connection", JSONValue(std::move(connection))},
        {"limits", JSONValue(std::move(limits))},
    };
    JSONValue::Object params{
        {"connectorId", JSONValue(connectorID.toStdString())},
        {"name", JSONValue(sshTrimmed(name))},
        {"displayCategory", sshOptionalText(displayCategory)},
        {"ssh", JSONValue(std::move(ssh))},
    };
    if (revision) {
        params.emplace("expectedUpdatedAt", JSONValue(revision->toStdString()));
    }
    return params;
}

// Compares only host, port, user, fingerprint and authentication method; name, limits and category
// do not count. The port is compared as a number, so "022" equals a saved 22, and one that does
// not parse counts as a change. A saved connector without a method is read as "privateKey", as in
// the constructor.
bool SSHConnectionDraft::changesIdentity(const core_client::Connector& saved) const
{
    if (!saved.ssh) {
        return true;
    }
    const core_client::SSHConnection& connection = saved.ssh->connection;
    if (sshTrimmed(host) != connection.host) {
        return true;
    }
    const std::optional<std::int64_t> parsedPort = sshPort(port);
    if (!parsedPort || *parsedPort != connection.port) {
        return true;
    }
    if (sshTrimmed(user) != connection.user) {
        return true;
    }
    if (sshTrimmed(fingerprint) != connection.hostKeySha256) {
        return true;
    }
    return authentication.toStdString() != saved.ssh->authentication.value_or("privateKey");
}

// Merges field by field: text still equal to previous was not edited and takes the saved value,
// anything else stays. With previous timeout "30" and saved "45", a draft holding "30" becomes
// "45", but one holding "20" keeps it. The comparison is on the text, so "30.0" counts as an edit.
void SSHConnectionDraft::reconcile(const SSHConnectionDraft& saved,
                                   const SSHConnectionDraft& previous)
{
    // A new text field of the draft has to be listed here as well, or it will keep its old value
    // when the saved one changes.
    QString SSHConnectionDraft::*const texts[] = {
        &SSHConnectionDraft::name,           &SSHConnectionDraft::host,
        &SSHConnectionDraft::port,           &SSHConnectionDraft::user,
        &SSHConnectionDraft::fingerprint,    &SSHConnectionDraft::authentication,
        &SSHConnectionDraft::timeoutSeconds, &SSHConnectionDraft::outputKiB,
    };
    for (QString SSHConnectionDraft::*field : texts) {
        if (this->*field == previous.*field) {
            this->*field = saved.*field;
        }
    }
    // Category and revision are taken over without comparing, so the next parameters() names the
    // saved state that the draft was just merged with.
    displayCategory = saved.displayCategory;
    revision = saved.revision;
}

} // namespace quorvel::app::editors

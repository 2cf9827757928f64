#include "core_client/records/ConnectorRecords.h"

#include "core_client/decoding/RecordHash.h"

#include <boost/url/parse.hpp>

#include <array>

namespace quorvel::core_client {
namespace {

constexpr std::string_view online = "online";
constexpr std::string_view localApps = "localApps";

// The URL's host component exactly as written, lower-cased: no percent-decoding and no reading
// of short or unusual IPv4 forms, so "127.1" stays "127.1". Empty when the text is not an
// absolute URL or has no host.
//
// Boost.URL 1.81 only says whether the text is a URL: its split takes the longest dotted-quad
// prefix as an IPv4 host, so "http://127.0.0.1.example.com/" would give 127.0.0.1 and read a
// remote server as a local one. The host is therefore cut out of the authority here.
std::string hostOf(std::string_view text)
{
    if (!boost::urls::parse_uri(text)) {
        return {};
    }
    const std::size_t colon = text.find(':'); // ends the scheme of a parsed URI
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        return {};
    }
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        host = authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::string lowered(host);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// A base-10 number from 0 to 255, leading zeros allowed.
bool isOctet(std::string_view piece)
{
    if (piece.empty()) {
        return false;
    }
    unsigned value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) {
            return false;
        }
    }
    return true;
}

bool isIpv4Loopback(std::string_view host)
{
    std::array<std::string_view, 4> pieces;
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) {
            end = host.size();
        }
        if (end > start) {
            if (count == pieces.size()) {
                return false;
            }
            pieces[count++] = host.substr(start, end - start);
        }
        start = end + 1;
    }
    if (count != 4 || pieces[0] != "127") {
        return false;
    }
    for (std::string_view piece : pieces) {
        if (!isOctet(piece)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string_view connectionCategoryOf(const Connector& connector)
{
    if (connector.displayCategory &&
        (*connector.displayCategory == online || *connector.displayCategory == localApps)) {
        return *connector.displayCategory == online ? online : localApps;
    }
    if (connector.manifestId == "apple-reminders-eventkit" ||
        connector.manifestId == "apple-calendar-eventkit") {
        return localApps;
    }
    if (!connector.mcp) {
        return online;
    }
    if (connector.mcp->connection.transport == "stdio") {
        return localApps;
    }
    const std::string host = hostOf(connector.mcp->connection.url.value_or(std::string()));
    if (isIpv4Loopback(host)) {
        return localApps;
    }
    for (std::string_view loopback : {"localhost", "::1", "[::1]"}) {
        if (host == loopback) {
            return localApps;
        }
    }
    return online;
}

void Connector::afterDecode()
{
    m_connectionCategory = connectionCategoryOf(*this);
}

} // namespace quorvel::core_client

std::size_t std::hash<quorvel::core_client::OperationDefinition>::operator()(
    const quorvel::core_client::OperationDefinition& operation) const noexcept
{
    return quorvel::core_client::decoding::recordHash(operation);
}

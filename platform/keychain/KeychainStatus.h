#pragma once

// The status of a keychain call, numbered as the system keychain numbers its result codes so
// that callers (and the texts they show) read the same on every platform. Zero is success.

#include <cstdint>
#include <string>

namespace quorvel::keychain {

class KeychainStatus final
{
public:
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t unimplemented = -4;
    static constexpr std::int32_t ioError = -36;
    static constexpr std::int32_t parameterError = -50;
    static constexpr std::int32_t allocationFailed = -108;
    // The keychain directory cannot be used (missing and not creatable, or not private).
    static constexpr std::int32_t notAvailable = -25291;
    // The calling program is not on the item's access list, or its signature cannot be
    // verified.
    static constexpr std::int32_t authorizationFailed = -25293;
    static constexpr std::int32_t duplicateItem = -25299;
    static constexpr std::int32_t itemNotFound = -25300;
    // A stored item that cannot be read back (corrupt, unknown format, unsafe file).
    static constexpr std::int32_t decodeError = -26275;

    constexpr KeychainStatus() = default;
    constexpr explicit KeychainStatus(std::int32_t code) : m_code(code) {}

    constexpr std::int32_t code() const { return m_code; }
    constexpr bool isSuccess() const { return m_code == success; }

    // A sentence for people that always names the number, e.g. "The item could not be found in
    // the keychain (status -25300)."
    std::string description() const;

    friend constexpr bool operator==(KeychainStatus, KeychainStatus) = default;

private:
    std::int32_t m_code = success;
};

} // namespace quorvel::keychain

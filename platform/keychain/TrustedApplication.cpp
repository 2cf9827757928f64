/*
 * Turns the signature stated beside an executable into a recorded identity, gathers such
 * identities into an access list, and decides whether a caller's signing information matches one
 * of them. A check goes from the list down to its entries and stops at the first match.
 */
#include "platform/keychain/TrustedApplication.h"

#include <algorithm>

namespace quorvel::keychain {

foundation::Result<TrustedApplication>
TrustedApplication::fromPath(const std::filesystem::path& executable)
{
    auto signature = codesign::statedSigningInformation(executable);
    if (!signature) {
        return signature.error();
    }
    return TrustedApplication{.path = executable,
                              .identifier = signature->identifier,
                              .teamIdentifier = signature->teamIdentifier,
                              .hasTrustedAnchor = signature->hasTrustedAnchor};
}

bool TrustedApplication::isSatisfiedBy(const codesign::SigningInformation& caller) const
{
    // An entry with an empty identifier matches nobody, not even a caller whose identifier is
    // empty too. The team is compared as an optional, so an entry without a team refuses a caller
    // that has one.
    return !identifier.empty() && caller.identifier == identifier &&
           caller.teamIdentifier == teamIdentifier && caller.hasTrustedAnchor == hasTrustedAnchor;
}

foundation::Result<KeychainAccess>
KeychainAccess::create(std::string description, std::vector<TrustedApplication> trustedApplications)
{
    if (description.empty() || trustedApplications.empty()) {
        return foundation::Error{"access_invalid",
                                 "An access list needs a description and at least one trusted "
                                 "application."};
    }
    return KeychainAccess{std::move(description), std::move(trustedApplications)};
}

bool KeychainAccess::isSatisfiedBy(const codesign::SigningInformation& caller) const
{
    return std::any_of(
        trustedApplications.begin(), trustedApplications.end(),
        [&](const TrustedApplication& application) { return application.isSatisfiedBy(caller); });
}

} // namespace quorvel::keychain

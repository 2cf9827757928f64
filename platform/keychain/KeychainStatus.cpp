/*
 * Turns a keychain status into a readable sentence for messages, choosing a fixed text by code and
 * adding the number, so that codes sharing the fallback text can still be told apart.
 */
#include "platform/keychain/KeychainStatus.h"

namespace quorvel::keychain {

std::string KeychainStatus::description() const
{
    const char* text = nullptr;
    switch (m_code) {
    case success:
        text = "No error";
        break;
    case unimplemented:
        text = "The keychain operation is not implemented";
        break;
    case ioError:
        text = "A keychain file could not be read or written";
        break;
    case parameterError:
        text = "A parameter of the keychain call is not valid";
        break;
    case allocationFailed:
        text = "The keychain could not allocate memory";
        break;
    case notAvailable:
        text = "No usable keychain is available";
        break;
    case authorizationFailed:
        text = "The calling program is not allowed to use this keychain item";
        break;
    case duplicateItem:
        text = "The item already exists in the keychain";
        break;
    case itemNotFound:
        text = "The item could not be found in the keychain";
        break;
    case decodeError:
        text = "The keychain item could not be decoded";
        break;
    // Catches codes without a text of their own, and also ensures that text is never null below,
    // where building a std::string from a null pointer would be undefined behaviour.
    default:
        text = "Unknown keychain error";
        break;
    }
    return std::string(text) + " (status " + std::to_string(m_code) + ").";
}

} // namespace quorvel::keychain

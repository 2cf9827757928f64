#pragma once

// The anchor public key compiled into a program that checks code signatures. The build generates
// the one translation unit that defines it: from the QUORVEL_ANCHOR_PUBLIC_KEY setting, or, when
// that is empty, from a throw-away anchor made in the build directory.

#include <string_view>

namespace quorvel::codesign {

// Standard base64 of the raw 32-byte Ed25519 public key.
std::string_view compiledAnchorPublicKey();

} // namespace quorvel::codesign

// Signature files as found next to an executable: reading never crashes, and whatever reads as
// valid is well formed.

#include "platform/codesign/SignatureFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::codesign;
    // The anchor of the seed corpus's signed samples.
    static const Ed25519PublicKey anchor =
        decodePublicKey("ol68vZIKZd2p9dbmy6yQzFidbImH2GYKdpUolOS7ckw=").value();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Ed25519PublicKey anchors[] = {anchor};
    Result<SigningInformation> information = readSignatureFile(bytes, anchors);
    if (information && (!isValidSigningIdentifier(information->identifier) ||
                        (information->hasTrustedAnchor && !information->teamIdentifier))) {
        std::abort();
    }
    return 0;
}

// Requirement texts: compiling never crashes or recurses without bound, and whatever compiles
// can be evaluated.

#include "platform/codesign/CodeSigning.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::codesign;
    // The view covers the input in place and has no terminating null, so only its length marks the
    // end.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Result<Requirement> requirement = Requirement::compile(text);
    if (!requirement) {
        return 0;
    }
    // The two signatures differ in team, anchor and info entry, so clauses on these run with the
    // value absent and present.
    SigningInformation adHoc;
    adHoc.identifier = "app.quorvel.core";
    SigningInformation anchored = adHoc;
    anchored.teamIdentifier = "ABCDE12345";
    anchored.hasTrustedAnchor = true;
    anchored.info.emplace("CFBundlePackageType", "APPL");
    (void)requirement->isSatisfiedBy(adHoc);
    (void)requirement->isSatisfiedBy(anchored);
    return 0;
}

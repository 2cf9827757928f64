#pragma once

// The key conversion of typed core results: the core may send a field's name in snake_case or
// in camelCase, and the decoder converts each incoming key to camelCase before it compares it
// with a record's field names. Field names are never converted the other way, so a field such as
// `deniedRequests24H` is reached by "denied_requests_24h" and by "deniedRequests24H" alike, and
// by nothing else.
//
// A key without an underscore between its first and last non-underscore characters is used
// unchanged. Otherwise leading and trailing underscores stay; the part between them is split at
// every underscore, empty pieces are dropped, the first piece is lower-cased, and in each later
// piece the first letter that has a case is upper-cased and every other letter lower-cased; the
// pieces are joined. Case mapping is Unicode's, independent of any locale.

#include <string>
#include <string_view>

namespace quorvel::core_client::decoding {

std::string convertKey(std::string_view key);

// The converted key, either `key` itself (when nothing changes) or a view of `scratch`, which
// is overwritten. Used by the decoder so that converting a key costs no allocation.
std::string_view convertKeyInto(std::string_view key, std::string& scratch);

} // namespace quorvel::core_client::decoding

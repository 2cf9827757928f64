/*
 * Instantiates the three decodeResult overloads for the types that CoreResults.h lists and
 * declares extern, so this object file supplies the definitions that code including that header
 * links against.
 */
#include "core_client/CoreResults.h"

#include "core_client/decoding/Decoder.h"

namespace quorvel::core_client {

#define QUORVEL_DEFINE_CORE_RESULT(Type)                                                           \
    template CoreResult<Type> decodeResult<Type>(const boost::json::value&);                       \
    template CoreResult<Type> decodeResult<Type>(const JSONValue&);                                \
    template CoreResult<Type> decodeResult<Type>(std::string_view);
QUORVEL_CORE_RESULT_TYPES(QUORVEL_DEFINE_CORE_RESULT)
#undef QUORVEL_DEFINE_CORE_RESULT

} // namespace quorvel::core_client

// An agent's line reaches the bridge's reader whole, whatever it holds: the reader must answer
// every line without descending as deep as the line nests, and a line it finds too deep must
// be answered with the id a full reading of the same line finds.
#include "cli/bridge/AgentLine.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::size_t maximumDepth = 510;

bool tooDeep(const quorvel::cli::AgentLine& read)
{
    return read.verdict == quorvel::cli::AgentLine::Verdict::answer &&
           read.message.find("nests deeper than") != std::string::npos;
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::cli;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const AgentLine read = readAgentLine(line, maximumDepth);
    // Escapes and repeated ids have readings of their own, checked by the bridge's suite; here
    // the line names its id once, plainly, and the full reading is bounded well past the line's.
    if (!tooDeep(read) || occurrences(line, "\"id\"") != 1 || line.find('\\') != line.npos) {
        return 0;
    }
    boost::json::parse_options options;
    options.max_depth = 4096;
    boost::json::error_code error;
    const auto value = boost::json::parse(line, error, {}, options);
    if (error || !value.is_object()) {
        return 0;
    }
    const auto* id = value.get_object().if_contains("id");
    const RpcId expected = id ? RpcId::of(*id) : RpcId{};
    if (read.id.json() != expected.json()) {
        std::abort();
    }
    return 0;
}

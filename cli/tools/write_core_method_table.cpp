// Writes the core methods of the desktop app's client, with the time each call waits for its
// reply, as a CommonJS module for the command-line programs, so that both read one table.
// Usage: write_core_method_table <output file>

#include "core_client/CoreMethod.h"
#include "foundation/Files.h"
#include "foundation/Json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    using namespace quorvel;
    if (argc != 2) {
        std::fputs("usage: write_core_method_table <output file>\n", stderr);
        return 2;
    }
    boost::json::array methods;
    for (const auto method : core_client::allCoreMethods()) {
        methods.push_back(boost::json::object{
            {"name", core_client::wireName(method)},
            {"timeLimitSeconds", core_client::timeLimit(method).count()},
        });
    }
    auto json = foundation::writeJson(methods);
    if (!json) {
        std::fputs("write_core_method_table: the table cannot be written as JSON\n", stderr);
        return 1;
    }
    const std::string module = "'use strict';\n\n"
                               "// Generated from core_client/CoreMethod by "
                               "cli/tools/write_core_method_table; do not edit.\n\n"
                               "const coreMethods = Object.freeze(" +
                               *json + ");\n\nmodule.exports = { coreMethods };\n";
    auto written = foundation::writeFileAtomically(argv[1], module);
    if (!written) {
        std::fprintf(stderr, "write_core_method_table: %s\n", written.error().message.c_str());
        return 1;
    }
    return 0;
}

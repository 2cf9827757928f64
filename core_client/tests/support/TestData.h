#pragma once

// Fixtures of core_client/tests/data, located through a path that CMake compiles in.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvel::core_client::testing {

inline std::string readTestData(std::string_view name)
{
    std::ifstream file(std::string(QUORVEL_CORE_CLIENT_TEST_DATA) + "/" + std::string(name),
                       std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

} // namespace quorvel::core_client::testing

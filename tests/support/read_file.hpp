// A file's whole content for a test to look at.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace vok::test {

// Every byte of the file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vok::test

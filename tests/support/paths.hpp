// Locations the tests need: the source tree (test data, Node peers) and the build tree.
#pragma once

#include <filesystem>

namespace tavrel::test {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// <source>/testdata/<name>
std::filesystem::path testdata(const std::filesystem::path& name);

}  // namespace tavrel::test

// Files of one JSON document per line (relay stores and journals, agent wire logs) as the tests
// read them while the writer may still be appending.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavrel::test {

// The documents of the file in order; lines that do not parse (one still being written) are
// skipped.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace tavrel::test

// Test helpers: words of a command line split at spaces, and word lists written the way the
// classification rules list them ("ava, ctest, \".\", ..."; quotes around a word are dropped).
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::run_labels::test {

inline std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

inline std::vector<std::string> list(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::istringstream in{std::string(text)};
  while (std::getline(in, word, ',')) {
    while (!word.empty() && word.front() == ' ') word.erase(0, 1);
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
    words.push_back(word);
  }
  return words;
}

}  // namespace tavrel::run_labels::test

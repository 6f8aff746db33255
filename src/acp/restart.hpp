// Restart detection in an agent's reply text.
//
// Agents sometimes start an answer over: they write a new version of a text they already wrote,
// in the same stretch of text or in an earlier segment. These helpers find such restarts so that
// only the newest version is posted. They compare texts by their words: runs of text between
// Unicode white space, with leading and trailing characters that are neither letters nor digits
// stripped, in lower case.
//
// Pure functions over texts; bounded work (an opening looks at 30 words, a cut makes at most 32
// full comparisons per pass). Never throw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavrel::acp {

using ShingleSet = std::unordered_set<std::string>;

// The words of a text, in order.
std::vector<std::string> words(std::string_view text);

// Every run of `n` consecutive words, joined by one space; empty when the text has fewer words.
ShingleSet shingles(std::string_view text, std::size_t n);

// The two-word shingles of the text's first 30 white-space separated pieces.
ShingleSet opening(std::string_view text);

// Whether `a` contains `b` once runs of white space in both count as one space.
bool repeats(std::string_view a, std::string_view b);

// What the comparisons below need of one text, computed once: a text compared with many others
// (a committed segment, a new one) is split into words only once.
struct TextProfile {
  std::size_t size = 0;     // bytes
  std::string normalized;   // the text with each run of white space as one space
  ShingleSet shingles;      // its three-word shingles
  // The first three-word shingle of the words of its inner pieces (every white-space separated
  // piece but the first and the last), when they have three words. Any text that repeats this
  // one holds those pieces whole and in order, so it has this shingle too.
  std::optional<std::string> inner_shingle;
};
TextProfile profile(std::string_view text);
// The same answers as `repeats` and `rewrites` for the texts behind the profiles.
bool repeats(const TextProfile& a, const TextProfile& b);
bool rewrites(const TextProfile& new_text, const TextProfile& old_text);
// `rewrites` when the number of shingles the two share is already known.
bool rewrites_sharing(const TextProfile& new_text, const TextProfile& old_text,
                      std::size_t shared);

// Whether `new_text` is a rewrite of `old_text`: it is not less than half as long, both have at
// least 40 distinct three-word shingles, and at least half the shingles of the smaller set are
// in the other.
bool rewrites(std::string_view new_text, std::string_view old_text);

// The part of the text from its last restart on (the whole text when it has none): a restart is
// a place after a sentence end or line feed where the rest rewrites what came before, with at
// least 300 bytes on both sides and openings that share at least 30% of their shingles.
std::string_view from_last_restart(std::string_view text);

}  // namespace tavrel::acp

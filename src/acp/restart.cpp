#include "acp/restart.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavrel::acp {

namespace {

// Words at the start of a text that its opening looks at.
constexpr std::size_t kOpeningPieces = 30;
// Shingles each text needs before one can count as a rewrite of the other.
constexpr std::size_t kMinRewriteShingles = 40;
// Bytes of text needed on both sides of a restart.
constexpr std::size_t kMinRestartSideBytes = 300;
// Full comparisons per pass of the restart scan.
constexpr int kRestartCheckBudget = 32;

struct Char {
  char32_t value = 0xfffd;
  std::size_t size = 1;  // bytes; an invalid byte counts as one character
};

Char char_at(std::string_view text, std::size_t at) {
  Char c;
  const std::size_t n = base::decode_utf8_char(text, at, c.value);
  if (n == 0) {
    c.value = 0xfffd;
  } else {
    c.size = n;
  }
  return c;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto category_mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         (category_mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Calls `piece` for every maximal run of characters that are not white space, in order, until
// it returns false.
template <class F>
void for_each_piece(std::string_view text, F piece) {
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);
    if (base::is_unicode_whitespace(c.value)) {
      if (start != std::string_view::npos && !piece(text.substr(start, i - start))) return;
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.size;
  }
  if (start != std::string_view::npos) piece(text.substr(start));
}

// The word in a piece: letters and digits at both ends, lower-cased; empty when none.
std::string word_of(std::string_view piece) {
  std::size_t begin = piece.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < piece.size();) {
    const Char c = char_at(piece, i);
    if (is_alphanumeric(c.value)) {
      begin = std::min(begin, i);
      end = i + c.size;
    }
    i += c.size;
  }
  if (begin >= end) return {};
  const std::string_view core = piece.substr(begin, end - begin);
  if (std::all_of(core.begin(), core.end(), [](char b) { return (b & 0x80) == 0; })) {
    return base::ascii_lowercase(core);
  }
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(core.data(), static_cast<std::int32_t>(core.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string lower;
  wide.toUTF8String(lower);
  return lower;
}

void add_word(std::vector<std::string>& out, std::string_view piece) {
  std::string word = word_of(piece);
  if (!word.empty()) out.push_back(std::move(word));
}

ShingleSet shingles_of(const std::vector<std::string>& w, std::size_t n) {
  ShingleSet set;
  if (n == 0 || w.size() < n) return set;
  for (std::size_t i = 0; i + n <= w.size(); ++i) {
    std::string shingle = w[i];
    for (std::size_t k = 1; k < n; ++k) {
      shingle += ' ';
      shingle += w[i + k];
    }
    set.insert(std::move(shingle));
  }
  return set;
}

// Shingles of the smaller set (either when equal) that the other one holds.
std::size_t shared_count(const ShingleSet& a, const ShingleSet& b) {
  const ShingleSet& small = a.size() <= b.size() ? a : b;
  const ShingleSet& large = a.size() <= b.size() ? b : a;
  std::size_t count = 0;
  for (const auto& s : small) count += large.count(s);
  return count;
}

std::string normalized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_piece(text, [&](std::string_view piece) {
    if (!out.empty()) out += ' ';
    out += piece;
    return true;
  });
  return out;
}

bool is_sentence_break(char32_t c) { return c == '.' || c == '!' || c == '?' || c == '\n'; }

// Byte offsets, in increasing order, of the first character that is not white space after each
// sentence end or line feed.
std::vector<std::size_t> restart_candidates(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);
    i += c.size;
    if (!is_sentence_break(c.value)) continue;
    std::size_t j = i;
    while (j < text.size()) {
      const Char next = char_at(text, j);
      if (!base::is_unicode_whitespace(next.value)) break;
      j += next.size;
    }
    if (j < text.size() && (out.empty() || out.back() != j)) out.push_back(j);
  }
  return out;
}

// The offset of the first restart in the text, if any.
std::optional<std::size_t> first_restart(std::string_view text, const ShingleSet& text_opening) {
  int checks = 0;
  for (const std::size_t p : restart_candidates(text)) {
    const std::string_view head = text.substr(0, p);
    const std::string_view tail = text.substr(p);
    if (base::trim_unicode_whitespace(head).size() < kMinRestartSideBytes ||
        base::trim_unicode_whitespace(tail).size() < kMinRestartSideBytes) {
      continue;
    }
    const ShingleSet tail_opening = opening(tail);
    const std::size_t m = std::min(text_opening.size(), tail_opening.size());
    // Fewer than 30% of the smaller opening shared: not worth a full comparison.
    if (m == 0 || shared_count(text_opening, tail_opening) * 10 < 3 * m) continue;
    ++checks;
    const bool restart = rewrites(tail, head);
    if (restart) return p;
    if (checks == kRestartCheckBudget) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for_each_piece(text, [&](std::string_view piece) {
    add_word(out, piece);
    return true;
  });
  return out;
}

ShingleSet shingles(std::string_view text, std::size_t n) { return shingles_of(words(text), n); }

ShingleSet opening(std::string_view text) {
  std::vector<std::string> w;
  std::size_t pieces = 0;
  for_each_piece(text, [&](std::string_view piece) {
    add_word(w, piece);
    return ++pieces < kOpeningPieces;
  });
  return shingles_of(w, 2);
}

bool repeats(std::string_view a, std::string_view b) {
  return normalized(a).find(normalized(b)) != std::string::npos;
}

bool rewrites(std::string_view new_text, std::string_view old_text) {
  if (2 * new_text.size() < old_text.size()) return false;
  const ShingleSet fresh = shingles(new_text, 3);
  if (fresh.size() < kMinRewriteShingles) return false;
  const ShingleSet old = shingles(old_text, 3);
  if (old.size() < kMinRewriteShingles) return false;
  const std::size_t smaller = std::min(fresh.size(), old.size());
  return shared_count(fresh, old) * 2 >= smaller;
}

TextProfile profile(std::string_view text) {
  TextProfile p;
  p.size = text.size();
  p.normalized = normalized(text);
  std::vector<std::string> all_words;
  std::vector<std::string> inner_words;  // words of the pieces seen so far but the first
  std::size_t pieces = 0;
  std::size_t last_piece_words = 0;      // words the latest piece gave (0 or 1)
  for_each_piece(text, [&](std::string_view piece) {
    const std::size_t before = all_words.size();
    add_word(all_words, piece);
    last_piece_words = all_words.size() - before;
    if (pieces > 0 && last_piece_words > 0) inner_words.push_back(all_words.back());
    ++pieces;
    return true;
  });
  // The last piece is not inner either.
  if (pieces > 1 && last_piece_words > 0) inner_words.pop_back();
  p.shingles = shingles_of(all_words, 3);
  if (pieces > 2 && inner_words.size() >= 3) {
    p.inner_shingle = inner_words[0] + ' ' + inner_words[1] + ' ' + inner_words[2];
  }
  return p;
}

bool repeats(const TextProfile& a, const TextProfile& b) {
  if (b.inner_shingle && a.shingles.count(*b.inner_shingle) == 0) return false;
  return a.normalized.find(b.normalized) != std::string::npos;
}

bool rewrites_sharing(const TextProfile& new_text, const TextProfile& old_text,
                      std::size_t shared) {
  if (2 * new_text.size < old_text.size) return false;
  if (new_text.shingles.size() < kMinRewriteShingles) return false;
  if (old_text.shingles.size() < kMinRewriteShingles) return false;
  const std::size_t smaller = std::min(new_text.shingles.size(), old_text.shingles.size());
  return shared * 2 >= smaller;
}

bool rewrites(const TextProfile& new_text, const TextProfile& old_text) {
  return rewrites_sharing(new_text, old_text, shared_count(new_text.shingles, old_text.shingles));
}

std::string_view from_last_restart(std::string_view text) {
  for (;;) {
    const ShingleSet text_opening = opening(text);
    if (text_opening.empty()) return text;
    const auto restart = first_restart(text, text_opening);
    if (!restart) return text;
    text.remove_prefix(*restart);
  }
}

}  // namespace tavrel::acp

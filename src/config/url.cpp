/*
 * Parses URL text into Url records the way the URL Standard's basic parser does with no base URL
 * and no state override, and writes them back. parse_url runs preprocess and then Parser, a
 * byte-level state machine whose states read and rewind one shared position and gather text in one
 * buffer. Host text goes through parse_host, which handles bracketed IPv6, opaque hosts of
 * non-special schemes, and IDNA mapping plus IPv4 detection for special ones. serialize_url
 * rebuilds the string from the record, and the form_urlencoded pair functions handle name=value
 * lists. Failures come back as short English messages.
 */
#include "config/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavrel::config {
namespace {

using Failure = unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The Scheme state lower-cases the scheme before this test, so "HTTP:" counts as special too.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Refused in every host; '%' is not among them, so opaque hosts can carry escapes.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// Domains also refuse every C0 control, '%' and DEL; the test runs on the ASCII result of IDNA
// mapping.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Only well-formed escapes are decoded: "%41b" gives "Ab", while "%4" or "%zz" stay as written.
// The result can hold any byte, including invalid UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && base::is_hex_digit(in[i + 1]) &&
        base::is_hex_digit(in[i + 2])) {
      out += static_cast<char>(base::hex_digit_value(in[i + 1]) * 16 +
                               base::hex_digit_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values beyond 2^32 saturate.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  // An empty part is invalid; "0" alone is decimal zero, and a bare "0x" is hexadecimal with no
  // digits, which yields 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : in) {
    int d = -1;
    if (radix == 16 && base::is_hex_digit(c)) d = base::hex_digit_value(c);
    if (radix == 10 && is_digit(c)) d = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping at 2^33 keeps the value above every limit parse_ipv4 tests, while a long digit run
    // cannot overflow.
    if (n > (1ULL << 33)) n = 1ULL << 33;
  }
  return n;
}

// Splits on every dot and drops one trailing empty part, so "1.2.3.4." gives four parts, "a..b"
// keeps its empty middle part and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = in.find('.', start);
    parts.push_back(
        in.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides whether a special host must be read as IPv4: its last label is all digits or a valid
// "0x" number. "example.123" and "a.0x1f" qualify; "foo.0x1g" and "1.2.3.a" do not.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.size() > 4) return Failure("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Failure("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure("invalid IPv4 address");
  }
  const std::size_t n = numbers.size();
  if (numbers.back() >= (1ULL << (8 * (5 - n)))) return Failure("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // Earlier numbers fill the top bytes in order; the last is added as it is.
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xff),
                static_cast<unsigned>((address >> 16) & 0xff),
                static_cast<unsigned>((address >> 8) & 0xff),
                static_cast<unsigned>(address & 0xff));
  return std::string(buf);
}

// Reads up to eight 16-bit pieces; `compress` marks where "::" stood, and the pieces after it are
// moved to the end once the input is read. An optional dotted IPv4 tail fills the last two pieces.
expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const Failure fail("invalid IPv6 address");
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };
  // A leading colon must be the start of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return fail;
    // A colon where a piece should start is the second half of "::"; a second "::" fails.
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth stays at the pointer and fails below, so
    // "12345::" is refused.
    while (length < 4 && !eof() && base::is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(base::hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    // A dot after digits starts the IPv4 tail: the digits already read as hex are read again as
    // decimal, and the tail needs two free pieces, hence piece > 6 fails.
    if (at(p) == '.' && !eof()) {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return fail;
        }
        if (eof() || !is_digit(at(p))) return fail;
        while (!eof() && is_digit(at(p))) {
          unsigned d = static_cast<unsigned>(at(p) - '0');
          if (!v4)
            v4 = d;
          else if (*v4 == 0)
            return fail;
          else
            v4 = *v4 * 10 + d;
          if (*v4 > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    } else if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) return fail;
    } else if (!eof()) {
      return fail;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces after the compress point to the end. For "1::2", 1 lands at index 0, "::"
  // sets compress to 2, 2 lands at index 2, and the swap moves it to index 7, giving
  // 1:0:0:0:0:0:0:2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_len = 1;
  // best_len starts at 1 and a run must be longer to win, so only runs of two or more zeros count
  // and ties keep the first: 1:0:0:2:0:0:0:3 prints "[1:0:0:2::3]", and all zeros print "[::]".
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The previous piece already wrote its colon, so a run after the start needs only one more.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    // Pieces are printed in lower-case hex without leading zeros.
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// UTS #46 ToASCII through ICU, nontransitional, with bidi and CONTEXTJ checks; e.g. "EXAMPLE.com"
// maps to "example.com".
expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return Failure("invalid international domain name");
  // A result that does not fit this buffer leaves ICU's status failed, which ends in the same
  // error.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the status test, so the handle is released on every path after a successful
  // open.
  uidna_close(idna);
  // Hyphen placement and DNS lengths are not checked by the URL Standard.
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
    return Failure("invalid international domain name");
  }
  out.resize(static_cast<std::size_t>(len));
  // A name that maps to nothing is refused.
  if (out.empty()) return Failure("invalid international domain name");
  return out;
}

// Three paths: a bracketed host is IPv6; a non-special scheme keeps an opaque host, refusing
// forbidden characters and percent-encoding controls and non-ASCII bytes one by one ("café"
// becomes "caf%C3%A9"); a special scheme decodes escapes, maps through IDNA and may turn out to be
// IPv4.
expected<std::string, std::string> host_of(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone ends in '[' and fails here; "[]" reaches parse_ipv6 with empty text and fails
    // there for lack of pieces.
    if (input.back() != ']' || input.size() < 2) return Failure("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (unsigned char c : input) {
      if (forbidden_host_char(c)) return Failure("invalid domain character");
      if (c <= 0x1f || c > 0x7e) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  // Escapes are decoded before IDNA, so "ex%41mple.com" gives "example.com"; sanitize_utf8 then
  // takes whatever bytes decoding produced.
  std::string domain = base::sanitize_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return Failure("invalid domain character");
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are removed.
std::string preprocess(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    // Carriage returns go too, along with tabs and line feeds.
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  // Invalid UTF-8 is passed through sanitize_utf8, so the parser only sees what that function
  // leaves.
  return base::is_valid_utf8(text) ? text : base::sanitize_utf8(text);
}

// Only http, https, ws, wss and ftp have one; file and non-special schemes keep any port written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets of the Standard; every byte above 0x7E (so every byte of a non-ASCII
// character) is in all of them.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest, except Fragment: Query adds '#', SpecialQuery adds '\'' to Query, Path adds '?',
// '`', '{' and '}' to Query, and Userinfo adds its punctuation to Path. '%' is in none of them, so
// existing escapes pass through.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::C0Control) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::Fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// One byte becomes '%' and two upper-case hex digits, e.g. a space in a path gives "%20" and the
// UTF-8 bytes of "é" give "%C3%A9".
void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (!in_set(b, set)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

// Also accepts '|' in place of ':', as in "C|", which path() rewrites to "C:" when it is the first
// file segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || base::equal_ignoring_ascii_case(segment, "%2e");
}
// Compared ignoring case, so "%2E%2e" counts; '%' and '.' are never encoded, so the form written
// in the input is what is tested.
bool is_double_dot(std::string_view segment) {
  return segment == ".." || base::equal_ignoring_ascii_case(segment, ".%2e") ||
         base::equal_ignoring_ascii_case(segment, "%2e.") ||
         base::equal_ignoring_ascii_case(segment, "%2e%2e");
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The basic URL parser without base and state override, over bytes: every character the
// grammar looks at is ASCII, and the bytes of other characters are percent-encoded whole.
class Parser {
 public:
  // Takes text already run through preprocess.
  explicit Parser(std::string text) : input_(std::move(text)) {}

  expected<Url, std::string> run() {
    // A state that steps back at the end of the input runs again; the loop ends once a step
    // at the end leaves the pointer there.
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    // p_ is signed because states move it back by one or more characters before the loop adds one
    // again.
    for (p_ = 0;; ++p_) {
      const bool eof = p_ >= size;
      const char c = eof ? '\0' : input_[static_cast<std::size_t>(p_)];
      // The first failing step ends the parse; nothing of the partial record is returned.
      if (auto failure = step(c, eof)) return Failure(*failure);
      if (p_ >= size) break;
    }
    // The last query or path segment is flushed by the end-of-input step, so url_ is complete
    // here.
    return std::move(url_);
  }

 private:
  bool special() const { return is_special(url_.scheme); }
  // Backslashes count as separators only for special schemes.
  bool slash(char c) const { return c == '/' || (special() && c == '\\'); }
  // Looks one character past the current one without moving.
  bool remaining_starts_with(char c) const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() && input_[next] == c;
  }
  // Steps back one character so that the next state sees it again.
  void reconsume() { --p_; }

  void shorten_path() {
    if (url_.scheme == "file" && url_.segments.size() == 1 && url_.segments[0].size() == 2 &&
        is_alpha(url_.segments[0][0]) && url_.segments[0][1] == ':') {
      return;
    }
    if (!url_.segments.empty()) url_.segments.pop_back();
  }

  // Returns an error message to stop the parse, or nullopt to go on.
  std::optional<std::string> step(char c, bool eof) {
    switch (state_) {
      case State::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer_ += base::ascii_lower(c);
          state_ = State::Scheme;
          return std::nullopt;
        }
        return "relative URL without a base";
      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer_ += base::ascii_lower(c);
          return std::nullopt;
        }
        // A scheme not ended by ':' means the text was relative, e.g. "example.com".
        if (eof || c != ':') return "relative URL without a base";
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        // file has its own states, other special schemes look for "//", a non-special scheme
        // followed by '/' skips that slash, and anything else has an opaque path, so "mailto:a@b"
        // keeps "a@b" as its path.
        if (url_.scheme == "file") {
          state_ = State::File;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::PathOrAuthority;
          ++p_;
        } else {
          url_.opaque_path = true;
          state_ = State::OpaquePath;
        }
        return std::nullopt;
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        // "//" is consumed at once; anything else is reconsumed, and the next state skips any run
        // of slashes and backslashes, so "http:host" and "http:\\host" both reach Authority with
        // "host".
        if (c == '/' && !eof && remaining_starts_with('/')) {
          ++p_;
        } else {
          reconsume();
        }
        return std::nullopt;
      case State::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state_ = State::Authority;
          reconsume();
        }
        return std::nullopt;
      case State::PathOrAuthority:
        if (!eof && c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          reconsume();
        }
        return std::nullopt;
      case State::Authority:
        return authority(c, eof);
      case State::Host:
        return host(c, eof);
      case State::Port:
        return port(c, eof);
      case State::File:
        url_.host = "";
        if (!eof && (c == '/' || c == '\\')) {
          state_ = State::FileSlash;
        } else {
          state_ = State::Path;
          reconsume();
        }
        return std::nullopt;
      case State::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state_ = State::FileHost;
        } else {
          state_ = State::Path;
          reconsume();
        }
        return std::nullopt;
      case State::FileHost:
        return file_host(c, eof);
      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (eof || (c != '/' && c != '\\')) reconsume();
        } else if (!eof && c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (!eof && c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (!eof) {
          state_ = State::Path;
          if (c != '/') reconsume();
        }
        return std::nullopt;
      case State::Path:
        path(c, eof);
        return std::nullopt;
      case State::OpaquePath:
        if (eof) return std::nullopt;
        if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else {
          // Opaque paths encode only controls and non-ASCII bytes, so an inner space in "mailto:a
          // b" is kept.
          append_encoded(url_.opaque, c, EncodeSet::C0Control);
        }
        return std::nullopt;
      case State::Query:
        if (eof || c == '#') {
          const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char b : buffer_) append_encoded(*url_.query, b, set);
          buffer_.clear();
          if (!eof) {
            url_.fragment = "";
            state_ = State::Fragment;
          }
        } else {
          buffer_ += c;
        }
        return std::nullopt;
      case State::Fragment:
        // Fragment bytes are encoded as they arrive; a later '#' is kept as it is.
        if (!eof) append_encoded(*url_.fragment, c, EncodeSet::Fragment);
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::string> authority(char c, bool eof) {
    if (!eof && c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, b,
                       EncodeSet::Userinfo);
      }
      buffer_.clear();
      return std::nullopt;
    }
    if (eof || slash(c) || c == '?' || c == '#') {
      if (at_sign_seen_ && buffer_.empty()) return "empty host";
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return std::nullopt;
    }
    buffer_ += c;
    return std::nullopt;
  }

  std::optional<std::string> host(char c, bool eof) {
    if (!eof && c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return "empty host";
      auto parsed = parse_host(buffer_, special());
      if (!parsed) return parsed.error();
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::Port;
      return std::nullopt;
    }
    if (eof || slash(c) || c == '?' || c == '#') {
      reconsume();
      if (special() && buffer_.empty()) return "empty host";
      auto parsed = parse_host(buffer_, special());
      if (!parsed) return parsed.error();
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::PathStart;
      return std::nullopt;
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += c;
    return std::nullopt;
  }

  std::optional<std::string> port(char c, bool eof) {
    if (!eof && is_digit(c)) {
      buffer_ += c;
      return std::nullopt;
    }
    // The value is checked after each digit, so a long run fails before it can overflow, and a ':'
    // with no digits leaves no port.
    if (eof || slash(c) || c == '?' || c == '#') {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char d : buffer_) {
          value = value * 10 + static_cast<std::uint32_t>(d - '0');
          if (value > 65535) return "invalid port number";
        }
        if (value != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(value);
        buffer_.clear();
      }
      state_ = State::PathStart;
      reconsume();
      return std::nullopt;
    }
    return "invalid port number";
  }

  std::optional<std::string> file_host(char c, bool eof) {
    if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
      reconsume();
      if (is_windows_drive_letter(buffer_)) {
        // The drive letter stays in the buffer and becomes the first path segment.
        state_ = State::Path;
      } else if (buffer_.empty()) {
        url_.host = "";
        state_ = State::PathStart;
      } else {
        auto parsed = parse_host(buffer_, true);
        if (!parsed) return parsed.error();
        url_.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
        buffer_.clear();
        state_ = State::PathStart;
      }
      return std::nullopt;
    }
    buffer_ += c;
    return std::nullopt;
  }

  void path(char c, bool eof) {
    const bool separator = !eof && slash(c);
    if (eof || separator || c == '?' || c == '#') {
      if (is_double_dot(buffer_)) {
        shorten_path();
        if (!separator) url_.segments.emplace_back();
      } else if (is_single_dot(buffer_)) {
        if (!separator) url_.segments.emplace_back();
      } else {
        // The first file segment "C|" is stored as "C:".
        if (url_.scheme == "file" && url_.segments.empty() && is_windows_drive_letter(buffer_)) {
          buffer_[1] = ':';
        }
        url_.segments.push_back(buffer_);
      }
      buffer_.clear();
      if (!eof && c == '?') {
        url_.query = "";
        state_ = State::Query;
      } else if (!eof && c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
      }
      return;
    }
    append_encoded(buffer_, c, EncodeSet::Path);
  }

  std::string input_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  Url url_;
};

// Bytes form encoding leaves as they are: ASCII letters and digits plus '*', '-', '.' and '_'.
bool form_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '*' || c == '-' || c == '.' || c == '_';
}

// A space becomes '+', every other byte outside that set "%XX" in upper case, e.g. "a b&c" gives
// "a+b%26c".
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '+';
    } else if (form_unreserved(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
}

// '+' turns into a space before escapes are decoded, so "%2B" still yields a literal '+'.
std::string form_decode(std::string_view text) {
  std::string plus_as_blank(text);
  for (char& c : plus_as_blank) {
    if (c == '+') c = ' ';
  }
  return base::sanitize_utf8(percent_decode(plus_as_blank));
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

// Opaque paths are returned as stored; otherwise each segment gets a leading '/', so ["a", ""]
// gives "/a/" and no segments give "".
std::string Url::path() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const std::string& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  return host_of(input, special);
}

expected<Url, std::string> parse_url(std::string_view text) {
  return Parser(preprocess(text)).run();
}

// Credentials appear only when a username or password is set, and the password with its ':' only
// when it is non-empty.
std::string serialize_url(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && url.segments.size() > 1 && url.segments[0].empty()) {
    out += "/.";
  }
  out += url.path();
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// Splits on '&', skips empty pieces, splits each at its first '=' and decodes both sides:
// "a=1&&b&c=x=y" gives (a,1), (b,""), (c,"x=y").
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string()
                                                    : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

// Each pair is written as "name=value", '=' even when the value is empty, joined by '&'.
std::string form_urlencoded_serialize(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

}  // namespace tavrel::config

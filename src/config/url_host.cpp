#include "config/url_host.hpp"

#include <unicode/uidna.h>

#include <array>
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

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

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
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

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
    if (n > (1ULL << 33)) n = 1ULL << 33;
  }
  return n;
}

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
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xff),
                static_cast<unsigned>((address >> 16) & 0xff),
                static_cast<unsigned>((address >> 8) & 0xff),
                static_cast<unsigned>(address & 0xff));
  return std::string(buf);
}

expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const Failure fail("invalid IPv6 address");
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && base::is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(base::hex_digit_value(at(p)));
      ++p;
      ++length;
    }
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
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return Failure("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Hyphen placement and DNS lengths are not checked by the URL Standard.
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
    return Failure("invalid international domain name");
  }
  out.resize(static_cast<std::size_t>(len));
  if (out.empty()) return Failure("invalid international domain name");
  return out;
}

expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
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
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  return text;
}

// The position of the colon that ends the scheme, or npos when the text has no scheme.
std::size_t scheme_end(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::string::npos;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) break;
  }
  return std::string::npos;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool in_path_encode_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || base::equal_ignoring_ascii_case(segment, "%2e");
}
bool is_double_dot(std::string_view segment) {
  return segment == ".." || base::equal_ignoring_ascii_case(segment, ".%2e") ||
         base::equal_ignoring_ascii_case(segment, "%2e.") ||
         base::equal_ignoring_ascii_case(segment, "%2e%2e");
}

// The path of a special URL (everything after the host and port, before "?" or "#"),
// serialised: dot segments resolved, backslashes read as slashes, the path encode set
// percent-encoded.
std::string special_path(std::string_view input) {
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool end = i == input.size();
    const bool slash = !end && (input[i] == '/' || input[i] == '\\');
    if (end || slash) {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    const auto c = static_cast<unsigned char>(input[i]);
    if (in_path_encode_set(c)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      buffer += buf;
    } else {
      buffer += static_cast<char>(c);
    }
  }
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path;
}

}  // namespace

expected<SpecialUrl, std::string> parse_special_url(std::string_view raw) {
  const std::string text = preprocess(raw);
  const std::size_t colon = scheme_end(text);
  if (colon == std::string::npos) return Failure("relative URL without a base");
  SpecialUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += base::ascii_lower(text[i]);
  if (!is_special(url.scheme) || url.scheme == "file") return Failure("not a network URL");

  std::string_view rest = std::string_view(text).substr(colon + 1);
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto split = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
    authority.remove_prefix(at + 1);
  }
  bool in_brackets = false;
  std::size_t host_end = authority.size();
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, host_end);
  if (host.empty()) return Failure("empty host");
  if (host_end < authority.size()) {
    std::string_view port = authority.substr(host_end + 1);
    std::uint64_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return Failure("invalid port number");
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 65535) return Failure("invalid port number");
    }
    if (!port.empty() && value != default_port(url.scheme)) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  auto parsed = parse_host(host, true);
  if (!parsed) return Failure(parsed.error());
  url.host = *parsed;

  const std::size_t path_end = rest.find_first_of("?#");
  url.path = special_path(rest.substr(0, path_end));
  if (path_end != std::string_view::npos) {
    rest.remove_prefix(path_end);
    if (rest.front() == '?') {
      const std::size_t hash = rest.find('#');
      url.query = std::string(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1));
      rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    if (!rest.empty()) url.fragment = std::string(rest.substr(1));
  }
  return url;
}

expected<UrlHost, std::string> parse_url_host(std::string_view raw) {
  const std::string text = preprocess(raw);
  const std::size_t colon = scheme_end(text);
  if (colon == std::string::npos) return Failure("relative URL without a base");
  UrlHost result;
  for (std::size_t i = 0; i < colon; ++i) result.scheme += base::ascii_lower(text[i]);
  const bool special = is_special(result.scheme);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (result.scheme == "file") {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return result;
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view host = rest.substr(0, end);
    // A Windows drive letter is a path, not a host.
    bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
    if (host.empty() || drive) return result;
    auto parsed = parse_host(host, true);
    if (!parsed) return Failure(parsed.error());
    if (*parsed != "localhost") result.host = *parsed;
    return result;
  }

  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return result;  // no authority
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return Failure("empty host");

  bool in_brackets = false;
  std::size_t host_end = host_port.size();
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, host_end);
  if (host.empty() && (special || host_end < host_port.size())) return Failure("empty host");
  if (host_end < host_port.size()) {
    std::string_view port = host_port.substr(host_end + 1);
    std::uint64_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return Failure("invalid port number");
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 65535) return Failure("invalid port number");
    }
  }
  if (host.empty()) return result;
  auto parsed = parse_host(host, special);
  if (!parsed) return Failure(parsed.error());
  if (!parsed->empty()) result.host = *parsed;
  return result;
}

}  // namespace tavrel::config

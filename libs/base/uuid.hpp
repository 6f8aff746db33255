// UUID values: parsing of the standard text forms, hyphenated lower-case writing, version 4
// generation from the operating system's secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 32 hex digits without hyphens, the
  // hyphenated form in braces, and "urn:uuid:" (lower case) followed by the hyphenated form;
  // digits of either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 UUID.
  static Uuid v4();

  // Hyphenated lower-case text.
  std::string to_string() const;
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Parses any standard form and writes it back hyphenated and lower-case; nothing when the text
// is not a UUID.
std::optional<std::string> normalize_uuid_text(std::string_view text);

}  // namespace tavrel::base

template <>
struct std::hash<tavrel::base::Uuid> {
  std::size_t operator()(const tavrel::base::Uuid& u) const noexcept;
};

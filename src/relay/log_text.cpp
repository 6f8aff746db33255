#include "relay/log_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavrel::relay {

std::string log_excerpt(std::string_view text) {
  if (text.size() <= kLogExcerptBytes) return std::string(text);
  return fmt::format("{}… ({} bytes)", base::truncate_utf8_bytes(text, kLogExcerptBytes),
                     text.size());
}

}  // namespace tavrel::relay

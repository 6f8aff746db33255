// Joining texts with a separator between each two: ["a", "", "b"] with ", " gives "a, , b" (an
// empty part still gets its separators). Pure; never throws.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavrel::base {

std::string join(std::span<const std::string> parts, std::string_view separator);

}  // namespace tavrel::base

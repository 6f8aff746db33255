// The error of this library's typed JSON readers: one line naming what is wrong, in the wording
// of a strict record reader ("missing field `x`", "duplicate field `x`", "unknown field `x`,
// expected one of ...", "invalid type: integer `5`, expected a string", "unknown variant `x`,
// expected `a` or `b`"). Callers decide whether to log it, wrap it or drop it.
#pragma once

#include <string>

namespace tavrel::keelbrook {

struct JsonReadError {
  std::string message;
};

}  // namespace tavrel::keelbrook

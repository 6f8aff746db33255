// Reads a setup payload from its JSON text; see payload.hpp for the accepted forms and the
// error wording. Pure; never throws.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "setup_mode/payload.hpp"

namespace tavrel::setup_mode {

// The payload, or the parser's message (without the "malformed ..." prefix).
expected<SetupPayload, std::string> read_setup_payload(std::string_view text);

}  // namespace tavrel::setup_mode

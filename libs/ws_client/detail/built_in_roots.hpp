// The public root certificates built into the program (PEM texts, one per certificate), generated
// at build time from the system's certificate bundle. The relay websocket trusts these and
// nothing else; the operating system's trust store is never consulted.
#pragma once

#include <span>
#include <string_view>

namespace tavrel::ws_client::detail {

std::span<const std::string_view> built_in_roots();

}  // namespace tavrel::ws_client::detail

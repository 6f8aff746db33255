#include "core/kind.hpp"

namespace tavrel::core::kind {

std::uint32_t event_kind_u32(const nostr::Event& event) { return event.kind; }

std::int32_t event_kind_i32(const nostr::Event& event) { return event.kind; }

}  // namespace tavrel::core::kind

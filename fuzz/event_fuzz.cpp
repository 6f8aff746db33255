// libFuzzer target for the Nostr event reader. Any byte string is read as an event, both from
// the text and from its parsed value. Findings: crashes, leaks, sanitizer reports, hangs, and:
// - the text reader and the value reader disagree (verdict, error text or event);
// - an accepted event's id, pubkey or sig differs from the text it was read from (one event,
//   one spelling: no letter case is normalised);
// - the written form of an accepted event does not read back as the same event.
// Id and signature checks run on every accepted event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "nostr/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::nostr::Event;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = Event::from_json(text);
  auto parsed = tavrel::base::parse_json_strict(text);
  if (!parsed) {
    if (event || event.error().message != parsed.error().message) __builtin_trap();
    return 0;
  }
  auto by_value = Event::from_json_value(*parsed);
  if (event.has_value() != by_value.has_value()) __builtin_trap();
  if (!event) {
    if (event.error().message != by_value.error().message) __builtin_trap();
    return 0;
  }
  const std::string written = event->as_json();
  if (by_value->as_json() != written) __builtin_trap();
  if ((*parsed)["id"] != event->id.to_hex() || (*parsed)["pubkey"] != event->pubkey.to_hex() ||
      (*parsed)["sig"] != event->sig.to_hex()) {
    __builtin_trap();
  }
  auto again = Event::from_json(written);
  if (!again || again->as_json() != written) __builtin_trap();
  auto from_value = Event::from_json_value(event->to_json_value());
  if (!from_value || from_value->as_json() != written) __builtin_trap();
  (void)tavrel::nostr::has_valid_id(*event);
  (void)tavrel::nostr::has_valid_signature(*event);
  return 0;
}

// The checks an inbound frame goes through before the background task handles it: parsing, and
// for an event the check of its id and signature (every inbound event is checked before it can
// reach the main loop: owner commands and the author gate trust an event's `pubkey`).
//
// Pure work on values: nothing here changes the background state or touches the websocket. The
// events of a run of frames that arrived together (`check_frames`) are checked in parts spread
// over the blocking pool's threads, since a signature check costs far more than everything else
// a frame needs; the background task then handles the frames one by one, in arrival order,
// exactly as if each had just arrived, with the verdicts already known.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "nostr/event.hpp"
#include "relay/bg_state.hpp"
#include "relay/relay_error.hpp"
#include "relay/wire.hpp"
#include "runtime/poll.hpp"

namespace tavrel::relay {

// The outcome of checking an event's id and signature: nullptr when both hold, otherwise why
// not ("id does not match its content", "signature does not verify").
using Verdict = const char*;

Verdict verification_failure(const nostr::Event& event);

// One text frame, parsed, with the verdict on its event when it is an EVENT frame whose id was
// not known yet (a known id is dropped as a duplicate anyway; if it is no longer known when the
// frame is handled, the check is made then).
struct CheckedFrame {
  std::string text;
  expected<RelayMessage, RelayError> parsed = unexpected(RelayError::connection_closed());
  std::optional<Verdict> verdict;
};

// Events of a run checked by one part; fewer than two parts' worth are checked in place.
inline constexpr std::size_t kFramesPerCheck = 16;
// At most this many parts of a run are checked at once (the caller's own thread included).
inline constexpr std::size_t kMaxParallelChecks = 4;
// The background task reads at most this many frames that are already waiting as one run, and
// adds no frame to a run once its frames hold this many bytes: the parsed form of a frame can
// take tens of times its size (a frame of one-letter tags), so the bytes parsed at once are
// bounded, not only their count.
inline constexpr std::size_t kFrameRun = 64;
inline constexpr std::size_t kFrameRunBytes = 256 * 1024;

CheckedFrame check_frame(std::string text);

// Parses the frames of a run, then checks the events among them whose ids `known` does not hold
// (the ids already handed to the main loop), in parts on the blocking pool when there are enough
// of them. The result is in the order given. `known` is read before the check is spread out.
runtime::awaitable<std::vector<CheckedFrame>> check_frames(std::vector<std::string> texts,
                                                           const TwoGenDedup& known);

}  // namespace tavrel::relay

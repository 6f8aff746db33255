// Token and cost bookkeeping of an agent client's sessions. Agents report running totals per
// session; the tracker keeps, per session, the totals at the end of its last turn, so that the
// usage of one prompt turn (its number in the session, the tokens and cost it added) can be
// worked out. Each agent client owns one tracker for its whole life; plain values, no locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavrel::usage {

// A session's counters at the end of its last turn (or at its last report outside a turn).
struct UsageSnapshot {
  std::uint64_t turn = 0;  // the session's last finished turn; 0 when first seen outside a turn
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> cost;
  std::optional<std::uint64_t> cached_input_tokens;
};

// The usage of one prompt turn: the session totals at its end and what the turn added.
struct TurnUsage {
  std::string session_id;
  std::optional<std::string> model;
  std::uint64_t turn = 0;  // 1 for a session without a snapshot, else the snapshot's turn + 1
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> cost;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> input_tokens_delta;
  std::optional<std::uint64_t> output_tokens_delta;
  std::optional<double> cost_delta;
  std::optional<std::uint64_t> total_tokens_delta;
  std::optional<std::uint64_t> cached_input_tokens_delta;
  bool delta_reliable = false;  // both token deltas are known
};

struct UsageTracker {
  std::optional<std::string> turn_session;  // the session of the turn in progress
  std::optional<TurnUsage> pending;         // that turn's usage from its latest report
  std::map<std::string, UsageSnapshot> snapshots;  // one per session seen; never removed
};

}  // namespace tavrel::usage

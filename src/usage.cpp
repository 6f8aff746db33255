/*
 * Decodes session update notifications from JSON into typed values, reporting the first problem as
 * an "invalid type", "invalid value" or "missing field" message. UsageTracker turns the cumulative
 * counters in usage updates into per-turn figures. begin_turn opens a turn for one session, record
 * is called for each usage update, and take closes the turn and returns its result. The tracker
 * keeps the open turn's session, the pending result and a baseline snapshot per session. record
 * measures deltas against the baseline, and take and between-turn updates replace it.
 */
#include "usage.hpp"

#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/json_member.hpp"

namespace tavrel::usage {

namespace {

using nlohmann::json;

// How a reader names an unexpected value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_value(const json& value) {
  // Booleans and numbers are shown in backticks; strings are dumped with their JSON quotes.
  // Objects and any other type fall to "map".
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      // For example, true gives "boolean `true`".
      return "boolean `" + base::dump_compact(value) + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + base::dump_compact(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + base::dump_compact(value) + "`";
    case json::value_t::string:
      return "string " + base::dump_compact(value);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + unexpected_value(value) + ", expected " + std::string(expected);
}

std::string missing(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

expected<std::uint64_t, std::string> read_u64(const json& value) {
  if (auto number = base::json_unsigned(value)) return *number;
  // An integer that json_unsigned rejects has the right type but the wrong range, so it gets
  // "invalid value" rather than "invalid type".
  if (value.is_number_integer()) {
    return unexpected("invalid value: " + unexpected_value(value) + ", expected u64");
  }
  return unexpected(invalid_type(value, "u64"));
}

// A u64 member that may be absent (then `fallback`) but not null.
expected<std::uint64_t, std::string> u64_or(const json& object, std::string_view name,
                                            std::uint64_t fallback) {
  const json* value = base::json_member(object, name);
  if (value == nullptr) return fallback;
  return read_u64(*value);
}

expected<std::uint64_t, std::string> required_u64(const json& object, std::string_view name) {
  const json* value = base::json_member(object, name);
  // Absence gives "missing field `name`" with the member's name.
  if (value == nullptr) return unexpected(missing(name));
  return read_u64(*value);
}

// A u64 member where absence and null both mean "none".
expected<std::optional<std::uint64_t>, std::string> optional_u64(const json& object,
                                                                 std::string_view name) {
  const json* value = base::json_member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  auto read = read_u64(*value);
  if (!read) return unexpected(std::move(read).error());
  return std::optional<std::uint64_t>(*read);
}

expected<std::optional<double>, std::string> optional_f64(const json& object,
                                                          std::string_view name) {
  const json* value = base::json_member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<double>();
  // Any JSON number is accepted, so an integer such as 3 reads as 3.0.
  if (!value->is_number()) return unexpected(invalid_type(*value, "f64"));
  return std::optional<double>(value->get<double>());
}

expected<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                std::string_view name) {
  const json* value = base::json_member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return unexpected(invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// Reads members in order and keeps the first failure.
class MemberReader {
 public:
  // Both arguments are evaluated before the call, so later members are still decoded after a
  // failure. Their results are dropped and their targets keep their defaults.
  template <class T>
  void operator()(T& target, expected<T, std::string> value) {
    if (error_) return;
    if (value) {
      target = std::move(*value);
    } else {
      error_ = std::move(value).error();
    }
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<std::string> error_;
};

// used and contextLimit default to 0, the two accumulated token counts are required, and the rest
// may be absent or null. Members are read in this order, so the first bad one in this list decides
// the message. Unknown members are ignored.
expected<UsageUpdatePayload, std::string> decode_payload(const json& update) {
  UsageUpdatePayload p;
  MemberReader read;
  read(p.used, u64_or(update, "used", 0));
  read(p.context_limit, u64_or(update, "contextLimit", 0));
  read(p.accumulated_input_tokens, required_u64(update, "accumulatedInputTokens"));
  read(p.accumulated_output_tokens, required_u64(update, "accumulatedOutputTokens"));
  read(p.accumulated_cached_input_tokens, optional_u64(update, "accumulatedCachedInputTokens"));
  read(p.accumulated_cost, optional_f64(update, "accumulatedCost"));
  read(p.accumulated_total_tokens, optional_u64(update, "accumulatedTotalTokens"));
  read(p.model, optional_text(update, "model"));
  if (read.error()) return unexpected(*read.error());
  return p;
}

// `now - before` when neither is missing and the total did not go down.
std::optional<std::uint64_t> growth(std::optional<std::uint64_t> now,
                                    std::optional<std::uint64_t> before) {
  // For example, 120 after 100 gives 20, while 90 after 100 gives none.
  if (!now || !before || *now < *before) return std::nullopt;
  return *now - *before;
}

}  // namespace

expected<GooseSessionUpdateNotification, std::string> decode_goose_session_update(
    const json& params) {
  // Checks run in order: params is an object, sessionId is a string, update is an object and
  // sessionUpdate is a string.
  if (!params.is_object()) {
    return unexpected(invalid_type(params, "struct GooseSessionUpdateNotification"));
  }
  const json* session = base::json_member(params, "sessionId");
  if (session == nullptr) return unexpected(missing("sessionId"));
  if (!session->is_string()) return unexpected(invalid_type(*session, "a string"));
  const json* update = base::json_member(params, "update");
  if (update == nullptr) return unexpected(missing("update"));
  if (!update->is_object()) {
    return unexpected(invalid_type(*update, "internally tagged enum GooseSessionUpdateVariant"));
  }
  const json* kind = base::json_member(*update, "sessionUpdate");
  if (kind == nullptr) return unexpected(missing("sessionUpdate"));
  if (!kind->is_string()) return unexpected(invalid_type(*kind, "variant identifier"));

  GooseSessionUpdateNotification notification{session->get<std::string>(), OtherUpdate{}};
  // Any other sessionUpdate value gives OtherUpdate without reading the rest of the update.
  if (kind->get_ref<const std::string&>() == "usage_update") {
    auto payload = decode_payload(*update);
    if (!payload) return unexpected(std::move(payload).error());
    notification.update = std::move(*payload);
  }
  return notification;
}

void UsageTracker::begin_turn(const std::string& session_id) {
  turn_session = session_id;
  // Discards a result from an earlier turn that was never taken.
  pending.reset();
}

void UsageTracker::record(const std::string& session_id, const UsageUpdatePayload& payload) {
  const bool matches_turn = turn_session && *turn_session == session_id;
  // With no open turn, a report from any session only refreshes that session's baseline.
  if (turn_session && !matches_turn) return;  // another session's report during a turn

  auto found = snapshots.find(session_id);
  const UsageSnapshot* before = found == snapshots.end() ? nullptr : &found->second;

  if (!matches_turn) {
    // Between turns: keep the next turn's baseline current.
    UsageSnapshot snapshot;
    // Keeps the turn counter so numbering continues across between-turn updates.
    snapshot.turn = before != nullptr ? before->turn : 0;
    snapshot.input_tokens = payload.accumulated_input_tokens;
    snapshot.output_tokens = payload.accumulated_output_tokens;
    snapshot.total_tokens = payload.accumulated_total_tokens;
    snapshot.cost = payload.accumulated_cost;
    snapshot.cached_input_tokens = payload.accumulated_cached_input_tokens;
    snapshots[session_id] = snapshot;
    return;
  }

  TurnUsage usage;
  usage.session_id = session_id;
  usage.model = payload.model;
  // A session with no baseline starts at turn 1 and gets no deltas, so delta_reliable is false.
  usage.turn = before != nullptr ? before->turn + 1 : 1;
  usage.input_tokens = payload.accumulated_input_tokens;
  usage.output_tokens = payload.accumulated_output_tokens;
  usage.total_tokens = payload.accumulated_total_tokens;
  usage.cost = payload.accumulated_cost;
  usage.cached_input_tokens = payload.accumulated_cached_input_tokens;
  if (before != nullptr) {
    // If either token counter went down, both token deltas stay absent.
    const bool went_back = payload.accumulated_input_tokens < before->input_tokens ||
                           payload.accumulated_output_tokens < before->output_tokens;
    if (!went_back) {
      usage.input_tokens_delta = payload.accumulated_input_tokens - before->input_tokens;
      usage.output_tokens_delta = payload.accumulated_output_tokens - before->output_tokens;
      // With no cost on either side, the token deltas stand and cost_delta stays absent.
      if (payload.accumulated_cost && before->cost) {
        if (*payload.accumulated_cost >= *before->cost) {
          usage.cost_delta = *payload.accumulated_cost - *before->cost;
        } else {
          // Spent money does not come back: the counters were restarted.
          usage.input_tokens_delta.reset();
          usage.output_tokens_delta.reset();
        }
      }
    }
    // Total and cached deltas are computed on their own, even when the token counters went back.
    usage.total_tokens_delta = growth(payload.accumulated_total_tokens, before->total_tokens);
    usage.cached_input_tokens_delta =
        growth(payload.accumulated_cached_input_tokens, before->cached_input_tokens);
  }
  usage.delta_reliable = usage.input_tokens_delta && usage.output_tokens_delta;
  pending = std::move(usage);
}

std::optional<TurnUsage> UsageTracker::take() {
  // The turn always closes, even with nothing pending. The baseline then changes only when a
  // result was taken.
  turn_session.reset();
  std::optional<TurnUsage> taken = std::exchange(pending, std::nullopt);
  if (taken) {
    UsageSnapshot snapshot;
    snapshot.turn = taken->turn;
    snapshot.input_tokens = taken->input_tokens;
    snapshot.output_tokens = taken->output_tokens;
    snapshot.total_tokens = taken->total_tokens;
    snapshot.cost = taken->cost;
    snapshot.cached_input_tokens = taken->cached_input_tokens;
    // The taken totals become the next turn's baseline, so the next turn's deltas start from here.
    snapshots[taken->session_id] = snapshot;
  }
  return taken;
}

}  // namespace tavrel::usage

/*
 * Builds the channel-canvas prompt section from the relay's newest canvas event.
 * `fetch_canvas_section` searches for one event of the canvas kind tagged with the channel, under
 * a time limit. It turns a timeout, a relay error or a non-array answer into no section, and
 * otherwise hands the answer's elements to `canvas_section_from_query_response`. That function
 * checks the first element in a fixed order: parse, signature, kind, h tag, blank content, time
 * range. It then renders the section from the event id in hex and the creation time as RFC 3339
 * UTC text. No state is kept between calls.
 */
#include "pool/context/canvas.hpp"

#include <limits>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "core/verification.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "pool/context/context_fetch.hpp"

namespace tavrel::pool {

// Plain concatenation with each argument inserted as given, so a line feed inside an argument
// would add lines to the section.
std::string render_canvas_section(std::string_view event_id, std::string_view modified,
                                  std::string_view channel) {
  std::string section = "[Channel Canvas]\nCanvas revision (event ID): ";
  section += event_id;
  section += "\nLast modified: ";
  section += modified;
  section += "\nFetch current content with: tavrel canvas get --channel ";
  section += channel;
  return section;
}

std::optional<std::string> canvas_section_from_query_response(
    const std::vector<nlohmann::json>& events, std::string_view channel) {
  // An empty answer means the channel has no canvas, and it returns without a log line, unlike
  // every check below.
  if (events.empty()) return std::nullopt;
  const log::Field channel_field("channel", channel);

  // Only the first element is looked at; any later elements are ignored.
  auto event = nostr::Event::from_json_value(events.front());
  if (!event) {
    LOG_WARN(kCanvasLogTarget, "canvas query returned a malformed event — emitting no section",
             channel_field, {"err", event.error().message});
    return std::nullopt;
  }
  // Verification runs before the kind and tag checks, so an event with a bad id or signature is
  // refused whatever kind or tags it carries.
  if (auto verified = core::verification::verify_event(*event); !verified) {
    LOG_WARN(kCanvasLogTarget, "canvas event failed signature verification — emitting no section",
             channel_field, {"err", verified.error().to_string()});
    return std::nullopt;
  }
  if (event->kind != kCanvasKind) {
    LOG_WARN(kCanvasLogTarget, "canvas event has unexpected kind — emitting no section",
             channel_field, {"kind", static_cast<unsigned>(event->kind)});
    return std::nullopt;
  }
  // The loop does not stop at a match: any tag named h whose second value equals the channel text
  // exactly counts, wherever it sits and whatever other h tags the event has.
  bool has_h_tag = false;
  for (const nostr::Tag& tag : event->tags) {
    if (tag.size() >= 2 && tag.name() == "h" && tag[1] == channel) has_h_tag = true;
  }
  if (!has_h_tag) {
    LOG_WARN(kCanvasLogTarget, "canvas event is missing expected h-tag — emitting no section",
             channel_field);
    return std::nullopt;
  }
  // Content made only of Unicode whitespace counts as no canvas and is logged at debug level,
  // while the other refusals here warn.
  if (base::trim_unicode_whitespace(event->content).empty()) {
    LOG_DEBUG(kCanvasLogTarget, "latest canvas event has blank content — emitting no section",
              channel_field);
    return std::nullopt;
  }
  // created_at is unsigned, so values above the i64 maximum are refused first; this keeps the cast
  // to int64 below from wrapping to a negative time.
  if (event->created_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    LOG_WARN(kCanvasLogTarget, "canvas event created_at overflows i64 — emitting no section",
             channel_field);
    return std::nullopt;
  }
  // Values that fit i64 but lie past the calendar's last second are refused, so the formatter
  // below only sees times inside that range.
  if (event->created_at > kLastCanvasSecond) {
    LOG_WARN(kCanvasLogTarget, "canvas event has out-of-range created_at — emitting no section",
             channel_field, {"ts_secs", event->created_at});
    return std::nullopt;
  }
  // Example: created_at 0 gives "1970-01-01T00:00:00Z"; the kZ offset writes Z where the history
  // code's offset writes +00:00.
  const std::string modified = base::rfc3339_utc_seconds(
      static_cast<std::int64_t>(event->created_at), base::Rfc3339Offset::kZ);
  const std::string event_id = event->id.to_hex();
  LOG_INFO(kCanvasLogTarget, "injected channel canvas metadata section into system prompt",
           channel_field, {"event_id", event_id});
  return render_canvas_section(event_id, modified, channel);
}

runtime::awaitable<std::optional<std::string>> fetch_canvas_section(
    relay::RestClient rest, base::Uuid channel, runtime::Clock::duration limit) {
  // The UUID is turned into text once; that text is the h-tag filter value, the log field and what
  // the h-tag check compares against.
  const std::string channel_text = channel.to_string();
  nostr::Filter filter;
  filter.with_kinds({kCanvasKind}).with_limit(1);
  filter.tag('h', {channel_text});
  std::vector<nostr::Filter> filters{std::move(filter)};
  // A single attempt under the limit, with no second try, unlike the history and
  // channel-information reads.
  auto search = query_within(std::move(rest), std::move(filters), limit);
  auto answer = co_await std::move(search);
  // Outer error: the limit passed first. The log gives the limit in milliseconds, so the default
  // of 3 s shows as 3000.
  if (!answer) {
    LOG_WARN(
        kCanvasLogTarget, "canvas fetch timed out — emitting no section", {"channel", channel_text},
        {"timeout_ms", static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())});
    co_return std::nullopt;
  }
  // Inner error: the relay answered with an error of its own.
  if (!*answer) {
    LOG_WARN(kCanvasLogTarget,
             "canvas query failed: " + answer->error().to_string() + " — emitting no section",
             {"channel", channel_text});
    co_return std::nullopt;
  }
  if (!(*answer)->is_array()) {
    LOG_WARN(kCanvasLogTarget, "canvas query response is not a JSON array — emitting no section",
             {"channel", channel_text});
    co_return std::nullopt;
  }
  // The array is passed by reference into the checks.
  co_return canvas_section_from_query_response((*answer)->get_ref<const nlohmann::json::array_t&>(),
                                               channel_text);
}

}  // namespace tavrel::pool

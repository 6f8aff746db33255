// The "[Channel Canvas]" section: tells the agent that the channel has a canvas (a shared
// document kept on the relay as a signed kind-40100 event carrying the channel's UUID in its
// "h" tag), which revision is current, when it changed and how to fetch it. The canvas text
// itself never enters the prompt.
//
// The newest canvas event is searched under a time limit and used only when it reads as an
// event, its id and signature verify, its kind and "h" tag are right, its content is not blank
// and its creation time is a representable calendar time. Every problem gives no section and a
// log line (target "canvas::fetch", field `channel`); nothing here fails the turn.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kCanvasLogTarget = "canvas::fetch";
inline constexpr std::uint16_t kCanvasKind = 40100;
inline constexpr auto kCanvasFetchLimit = std::chrono::seconds(3);
// The last second of the year 262142, UTC: the latest creation time shown.
inline constexpr std::uint64_t kLastCanvasSecond = 8210266876799;

// The four-line section, without a trailing line feed.
std::string render_canvas_section(std::string_view event_id, std::string_view modified,
                                  std::string_view channel);

// The section for the first event of a search answer's events, after the checks above.
std::optional<std::string> canvas_section_from_query_response(
    const std::vector<nlohmann::json>& events, std::string_view channel);

// Searches the channel's newest canvas event under `limit` and builds its section.
runtime::awaitable<std::optional<std::string>> fetch_canvas_section(
    relay::RestClient rest, base::Uuid channel, runtime::Clock::duration limit = kCanvasFetchLimit);

}  // namespace tavrel::pool

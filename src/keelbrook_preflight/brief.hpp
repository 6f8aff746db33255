// The project brief: the broker's answer to a brief request, turned into the one prompt section
// "[Keelbrook Project Brief]" (with its "[Agent specialization]" and "[Keelbrook Feeds]" parts
// and a "Sources:" list). Everything in the answer is untrusted text from outside: each value is
// cleaned to one line or to plain lines and cut to a fixed number of characters, each list is
// bounded, and the whole brief stays within 16000 characters whenever the sources list does.
// Missing or wrongly typed members only remove the piece they would have produced.
//
// Characters are Unicode scalar values. Pure functions: no network, lock or failure.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "keelbrook_preflight/text.hpp"
#include "keelbrook_protocol/broker.hpp"
#include "keelbrook_protocol/scope.hpp"

namespace tavrel::keelbrook_preflight {

inline constexpr std::size_t kBriefMaxChars = 16000;
// Room kept for the answer when the header is cut.
inline constexpr std::size_t kBriefAnswerReserveChars = 2000;
inline constexpr std::size_t kAnswerMaxChars = 8000;
inline constexpr std::size_t kMaxConnectedScopes = 5;
inline constexpr std::size_t kMaxFocusItems = 6;
inline constexpr std::size_t kFocusBlockMaxChars = 6000;
inline constexpr std::size_t kMaxCitations = 10;
inline constexpr std::size_t kMaxFeedLines = 5;
inline constexpr std::size_t kFeedCharBudget = 1400;
inline constexpr std::size_t kSpecializationMaxChars = 4000;
inline constexpr std::size_t kMaxTopics = 8;
inline constexpr std::size_t kMaxClearedEntries = 12;
inline constexpr std::size_t kMaxUnavailableScopes = 5;

inline constexpr std::string_view kAnswerFallback = "No project brief text was returned.";
inline constexpr std::string_view kNoCitationsLine =
    "- No source citations were returned; qualify project claims accordingly.";

// The brief from the answer's `data` and the grounded scope (its workspace and project names,
// access and source head the brief).
std::string render_brief(const keelbrook::BrokerResponse& response,
                         const keelbrook::ContextScope& scope);
// The same from the `data` value alone.
std::string render_brief_data(const nlohmann::json& data, const keelbrook::ContextScope& scope);

// One "Sources:" line: "- `path:start-end` — preview", with the location reduced to "path:start"
// or the path alone as the line numbers allow. Any value is accepted: a non-object renders as
// "- `project source`".
std::string render_citation(const nlohmann::json& citation);

}  // namespace tavrel::keelbrook_preflight

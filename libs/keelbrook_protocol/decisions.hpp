// The decision models a task-routing answer may name as its author. Pure value set.
#pragma once

#include <optional>
#include <string_view>

namespace tavrel::keelbrook::decisions {

enum class DecisionModel { Quarn, Vellox };

// The wire text: "quarn" / "vellox".
std::string_view wire_name(DecisionModel model);
// How a model shows in log fields: "Quarn" / "Vellox".
std::string_view display_name(DecisionModel model);
// Exact wire text only (case matters); none for anything else.
std::optional<DecisionModel> parse_decision_model(std::string_view text);

}  // namespace tavrel::keelbrook::decisions

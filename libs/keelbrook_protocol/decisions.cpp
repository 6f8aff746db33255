/*
 * Maps the two decision models to and from their texts. The name functions test only for Quarn, so
 * every other value gets the Vellox text, and parsing accepts only the exact lower-case text.
 */
#include "keelbrook_protocol/decisions.hpp"

namespace tavrel::keelbrook::decisions {

std::string_view wire_name(DecisionModel model) {
  return model == DecisionModel::Quarn ? "quarn" : "vellox";
}

std::string_view display_name(DecisionModel model) {
  return model == DecisionModel::Quarn ? "Quarn" : "Vellox";
}

std::optional<DecisionModel> parse_decision_model(std::string_view text) {
  if (text == "quarn") return DecisionModel::Quarn;
  if (text == "vellox") return DecisionModel::Vellox;
  return std::nullopt;
}

}  // namespace tavrel::keelbrook::decisions

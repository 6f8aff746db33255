/*
 * Renders the steer and control records as log text, each through an `Overloaded` visitor with one
 * lambda per variant alternative. `SteerAck` wraps a failure's own text in `Err(...)`.
 */
#include "pool/agents/steer.hpp"

#include "base/debug_text.hpp"
#include "base/overloaded.hpp"

namespace tavrel::pool {

std::string SteerError::debug_text() const {
  return std::visit(
      base::Overloaded{
          [](const AgentError& e) {
            // The code is printed in decimal and the message quoted. Example: code -32601 gives
            // `AgentError { code: -32601, message: "..." }`.
            return "AgentError { code: " + std::to_string(e.code) +
                   ", message: " + base::debug_quoted(e.message) + " }";
          },
          [](const Transport& e) { return "Transport(" + base::debug_quoted(e.message) + ")"; },
          [](const ExpectedRunIdMissing&) { return std::string("ExpectedRunIdMissing"); },
          [](const OutcomeRejected& e) {
            return "OutcomeRejected { outcome: " + base::debug_quoted(e.outcome) + " }";
          },
          [](const PromptCompleted&) { return std::string("PromptCompleted"); },
      },
      value);
}

// Only the error alternative carries data; the two outcomes without data print their bare names.
std::string SteerAck::debug_text() const {
  return std::visit(
      base::Overloaded{
          [](const Success&) { return std::string("Success"); },
          [](const SteerError& e) { return "Err(" + e.debug_text() + ")"; },
          [](const PromptCompletedNeutral&) { return std::string("PromptCompletedNeutral"); },
      },
      value);
}

// `SwitchModel` is the only signal with a payload; its model id is quoted inside the parentheses.
std::string ControlSignal::debug_text() const {
  return std::visit(base::Overloaded{
                        [](const Cancel&) { return std::string("Cancel"); },
                        [](const Interrupt&) { return std::string("Interrupt"); },
                        [](const Steer&) { return std::string("Steer"); },
                        [](const Rotate&) { return std::string("Rotate"); },
                        [](const SwitchModel& s) {
                          return "SwitchModel(" + base::debug_quoted(s.model_id) + ")";
                        },
                    },
                    value);
}

}  // namespace tavrel::pool

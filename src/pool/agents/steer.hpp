// The records that cross from the main loop into a running turn: a control order for the turn
// (`ControlSignal`), a message steered into it (`SteerRequest`) and the agent client's answer to
// such a message (`SteerAck`, with its failure `SteerError`).
//
// Plain movable values. A turn has one bounded steer channel of capacity 1, whose receiving end
// the dispatcher installs in the agent client (`acp::AcpClient::install_steer_rx`) before the
// agent moves into the turn's task; the turn's read loop is its only receiver and answers every
// request it takes exactly once on the request's `reply`, except when the loop ends on a failed
// write or is abandoned while the steer is pending: the answer channel then closes unanswered.
// Requests never taken are dropped with the channel when the read loop ends.
//
// The `debug_text` forms are the ones logs print: "Cancel", "SwitchModel(\"m\")",
// "Err(OutcomeRejected { outcome: \"queued\" })".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "queue/batch.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace tavrel::pool {

// Why a steer did not reach the running turn.
struct SteerError {
  // The agent answered the steer with an error; `code` is its JSON-RPC code (-1 when unusable),
  // `message` the compact JSON text of the whole error object. The main loop compares the code
  // with -32601 (the agent does not know the method).
  struct AgentError {
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const AgentError&, const AgentError&) = default;
  };
  // Writing the steer request failed; the display text of the write error.
  struct Transport {
    std::string message;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // No active run id and no advertised steering: no wire form can carry the message.
  struct ExpectedRunIdMissing {
    friend bool operator==(const ExpectedRunIdMissing&, const ExpectedRunIdMissing&) = default;
  };
  // The agent's "_session/steering" answer reported no known outcome.
  struct OutcomeRejected {
    std::string outcome;
    friend bool operator==(const OutcomeRejected&, const OutcomeRejected&) = default;
  };
  // No running turn took the request (the pool's own refusal when handing it over).
  struct PromptCompleted {
    friend bool operator==(const PromptCompleted&, const PromptCompleted&) = default;
  };

  using Value =
      std::variant<AgentError, Transport, ExpectedRunIdMissing, OutcomeRejected, PromptCompleted>;
  Value value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  std::string debug_text() const;
  friend bool operator==(const SteerError&, const SteerError&) = default;
};

// The agent client's answer to a steer request.
struct SteerAck {
  // The agent took the message into the running turn.
  struct Success {
    friend bool operator==(const Success&, const Success&) = default;
  };
  // The turn ended while the steer was pending; whether the agent saw the message is unknown.
  struct PromptCompletedNeutral {
    friend bool operator==(const PromptCompletedNeutral&, const PromptCompletedNeutral&) = default;
  };

  using Value = std::variant<Success, SteerError, PromptCompletedNeutral>;
  Value value;

  static SteerAck success() { return {Success{}}; }
  static SteerAck err(SteerError error) { return {std::move(error)}; }
  static SteerAck prompt_completed_neutral() { return {PromptCompletedNeutral{}}; }

  bool is_success() const { return std::holds_alternative<Success>(value); }
  const SteerError* error() const { return std::get_if<SteerError>(&value); }
  std::string debug_text() const;
  friend bool operator==(const SteerAck&, const SteerAck&) = default;
};

// A message for a running turn.
struct SteerRequest {
  std::vector<std::string> text;           // the prompt texts; each becomes one content block
  std::optional<queue::BatchEvent> event;  // the relay event being steered in, if any
  std::optional<runtime::OneshotSender<SteerAck>> reply;  // where the answer goes
};

using SteerSender = runtime::Sender<SteerRequest>;
using SteerReceiver = runtime::Receiver<SteerRequest>;
// The room of a turn's steer channel.
inline constexpr std::size_t kSteerChannelCapacity = 1;

// A one-shot order to a running turn. A control channel whose sender is dropped without sending
// counts as `Cancel`.
struct ControlSignal {
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Interrupt {
    friend bool operator==(const Interrupt&, const Interrupt&) = default;
  };
  struct Steer {
    friend bool operator==(const Steer&, const Steer&) = default;
  };
  struct Rotate {
    friend bool operator==(const Rotate&, const Rotate&) = default;
  };
  struct SwitchModel {
    std::string model_id;
    friend bool operator==(const SwitchModel&, const SwitchModel&) = default;
  };

  using Value = std::variant<Cancel, Interrupt, Steer, Rotate, SwitchModel>;
  Value value;

  std::string debug_text() const;
  friend bool operator==(const ControlSignal&, const ControlSignal&) = default;
};

}  // namespace tavrel::pool

#include "observer.hpp"

#include <chrono>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"

namespace tavrel::observer {

namespace {

constexpr std::string_view kLogTarget = "observer";

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

void warn_poisoned() {
  std::string message = "observer replay buffer lock poisoned: ";
  message += runtime::kPoisonedLockText;
  LOG_WARN(kLogTarget, message);
}

}  // namespace

namespace {

// Every member of the JSON form but "payload", in order.
nlohmann::ordered_json envelope(const ObserverEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["seq"] = event.seq;
  out["timestamp"] = event.timestamp;
  out["kind"] = event.kind;
  out["agentIndex"] = event.agent_index ? nlohmann::ordered_json(*event.agent_index)
                                        : nlohmann::ordered_json(nullptr);
  out["channelId"] = optional_text(event.channel_id);
  out["sessionId"] = optional_text(event.session_id);
  out["turnId"] = optional_text(event.turn_id);
  if (event.started_at) out["startedAt"] = *event.started_at;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const ObserverEvent& event) {
  nlohmann::ordered_json out = envelope(event);
  out["payload"] = nlohmann::ordered_json(event.payload);
  return out;
}

// Written without building `to_json`'s value, which would copy the payload (an agent message
// may be megabytes): the envelope's text with the payload's text spliced in before its end.
std::string to_json_text(const ObserverEvent& event) {
  std::string out = base::dump_compact(envelope(event));
  out.pop_back();  // the envelope's closing brace
  out += ",\"payload\":";
  out += base::dump_compact(event.payload);
  out += '}';
  return out;
}

ReplayBuffer::ReplayBuffer(std::size_t capacity) : capacity_(capacity) { slots_.reserve(capacity); }

void ReplayBuffer::push(SharedEvent event) {
  if (slots_.size() < capacity_) {
    slots_.push_back(std::move(event));
    return;
  }
  // Full: the oldest event gives its slot to the new one.
  slots_[oldest_] = std::move(event);
  oldest_ = (oldest_ + 1) % capacity_;
}

std::vector<SharedEvent> ReplayBuffer::copy() const {
  std::vector<SharedEvent> out;
  out.reserve(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i)
    out.push_back(slots_[(oldest_ + i) % slots_.size()]);
  return out;
}

ObserverInner::ObserverInner()
    // The first receiver is dropped at once: the bus starts with no subscriber.
    : sender(runtime::broadcast<SharedEvent>(kObserverCapacity).first),
      replay(std::in_place, kObserverCapacity) {}

ObserverHandle ObserverHandle::in_process() {
  return ObserverHandle(std::make_shared<ObserverInner>());
}

void ObserverHandle::emit(std::string_view kind, std::optional<std::size_t> agent_index,
                          const ObserverContext& context, nlohmann::json payload) const {
  ObserverEvent event;
  event.seq = inner_->next_seq.fetch_add(1);
  event.timestamp = base::rfc3339_utc(std::chrono::system_clock::now());
  event.kind = std::string(kind);
  event.agent_index = agent_index;
  event.channel_id = context.channel_id;
  event.session_id = context.session_id;
  event.turn_id = context.turn_id;
  event.started_at = context.started_at;
  event.payload = std::move(payload);
  auto shared = std::make_shared<const ObserverEvent>(std::move(event));
  {
    auto buffer = inner_->replay.lock();
    if (buffer.poisoned()) {
      warn_poisoned();
    } else {
      buffer->push(shared);
    }
  }
  // Without a subscriber the send fails and the event lives on only in the replay buffer.
  (void)inner_->sender.send(std::move(shared));
}

std::vector<ObserverEvent> ObserverHandle::snapshot() const {
  std::vector<SharedEvent> held;
  {
    auto buffer = inner_->replay.lock();
    if (buffer.poisoned()) {
      warn_poisoned();
      return {};
    }
    held = buffer->copy();
  }
  // The events themselves are copied outside the lock: they never change once emitted.
  std::vector<ObserverEvent> out;
  out.reserve(held.size());
  for (const auto& event : held) out.push_back(*event);
  return out;
}

runtime::BroadcastReceiver<SharedEvent> ObserverHandle::subscribe() const {
  return inner_->sender.subscribe();
}

ObserverContext context_for(std::optional<base::Uuid> channel,
                            std::optional<std::string> session_id,
                            std::optional<std::string> turn_id) {
  ObserverContext context;
  if (channel) context.channel_id = channel->to_string();
  context.session_id = std::move(session_id);
  context.turn_id = std::move(turn_id);
  return context;
}

ObserverContext context_for_turn(std::optional<base::Uuid> channel,
                                 std::optional<std::string> session_id, std::string turn_id,
                                 std::string started_at) {
  ObserverContext context = context_for(channel, std::move(session_id), std::move(turn_id));
  context.started_at = std::move(started_at);
  return context;
}

}  // namespace tavrel::observer

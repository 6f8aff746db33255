// Helpers of the owner-command, membership and lifecycle scenarios: what the SDK test agent read
// from the program (its --record-lines file), the working reaction that marks a running turn, a
// control frame sealed to the agent by the owner's app, and a log filter for the program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "e2e_fixture.hpp"

namespace tavrel::test::e2e {

// The JSON-RPC messages the agent read, in order, from the file given to it as
// "--record-lines" (shared by every agent the program starts with the same command).
class AgentWire {
 public:
  AgentWire() = default;
  std::vector<std::string> args() const { return {"--record-lines", file().string()}; }

  std::vector<json> messages(std::string_view method) const {
    std::vector<json> out;
    for (auto& line : json_lines(file())) {
      if (line.is_object() && line.value("method", "") == method) out.push_back(std::move(line));
    }
    return out;
  }
  std::size_t count(std::string_view method) const { return messages(method).size(); }

  // The text blocks of every session/prompt, joined, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& m : messages("session/prompt")) {
      std::string text;
      for (const auto& block : m["params"]["prompt"]) text += block.value("text", "");
      out.push_back(std::move(text));
    }
    return out;
  }
  // The session id of every session/prompt, in order.
  std::vector<std::string> prompt_sessions() const {
    std::vector<std::string> out;
    for (const auto& m : messages("session/prompt")) out.push_back(m["params"]["sessionId"]);
    return out;
  }

 private:
  std::filesystem::path file() const { return dir_ / "agent-read.jsonl"; }
  TempDir dir_{"tavrel-e2e-wire"};
};

// Arguments of the SDK test agent followed by the wire record's own.
inline std::vector<std::string> with_wire(const AgentWire& wire, std::vector<std::string> args) {
  auto more = wire.args();
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Sets TAVREL_LOG for the program a scenario starts while it lives; puts the old value back.
class LogFilter {
 public:
  explicit LogFilter(const char* filter) {
    if (const char* old = std::getenv("TAVREL_LOG")) old_ = old;
    ::setenv("TAVREL_LOG", filter, 1);
  }
  ~LogFilter() {
    if (old_) {
      ::setenv("TAVREL_LOG", old_->c_str(), 1);
    } else {
      ::unsetenv("TAVREL_LOG");
    }
  }
  LogFilter(const LogFilter&) = delete;
  LogFilter& operator=(const LogFilter&) = delete;

 private:
  std::optional<std::string> old_;
};

// How many log lines of the program so far contain `text`.
inline std::size_t count_logged(const Scenario& s, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : s.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Waits until the agent's working reaction (💬) on `message` is stored: its turn is running.
inline bool turn_started(const Scenario& s, const json& message) {
  const std::string id = message.value("id", "");
  return Scenario::eventually([&] {
    return !s.stored([&](const json& e) {
               if (e["kind"] != 7 || e["content"] != "\U0001F4AC" || e["pubkey"] != kAgent.pk) {
                 return false;
               }
               for (const auto& tag : e["tags"]) {
                 if (tag.size() >= 2 && tag[0] == "e" && tag[1] == id) return true;
               }
               return false;
             }).empty();
  });
}

// The owner's app sends `control` to the agent as an observer frame sealed with NIP-44.
inline bool send_control(Scenario& s, const json& control) {
  auto sealed = run_nostr_peer({{"op", "encrypt"},
                                {"sk", kOwner.sk},
                                {"pk", kAgent.pk},
                                {"plaintexts", json::array({control.dump()})}});
  if (!sealed) return false;
  return !s.publish(kOwner, {tmpl(24200, (*sealed)["payloads"][0], {{"p", kAgent.pk}})}).empty();
}

// The records of every observer frame the agent published, opened with the owner's key.
inline std::vector<json> observer_records(const Scenario& s) {
  const auto frames = s.published_by_agent([](const json& e) { return e["kind"] == 24200; });
  if (frames.empty()) return {};
  std::vector<std::string> texts, contents;
  for (const auto& f : frames) {
    texts.push_back(f.dump());
    contents.push_back(f["content"]);
  }
  auto checked = run_nostr_peer({{"op", "verify"}, {"texts", texts}});
  auto opened = run_nostr_peer(
      {{"op", "decrypt"}, {"sk", kOwner.sk}, {"pk", kAgent.pk}, {"payloads", contents}});
  if (!checked || !opened) return {};
  std::vector<json> records;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE((*checked)["results"][i]["valid"].get<bool>()) << frames[i].dump();
    const auto frame = json::parse((*opened)["plaintexts"][i].get<std::string>());
    if (frame["kind"] == "batch") {
      for (const auto& e : frame["payload"]["events"]) records.push_back(e);
    } else {
      records.push_back(frame);
    }
  }
  return records;
}

// The payloads of the "control_result" records the owner has seen so far.
inline std::vector<json> control_results(const Scenario& s) {
  std::vector<json> out;
  for (const auto& r : observer_records(s)) {
    if (r.value("kind", "") == "control_result" && r.contains("payload")) {
      out.push_back(r["payload"]);
    }
  }
  return out;
}

}  // namespace tavrel::test::e2e

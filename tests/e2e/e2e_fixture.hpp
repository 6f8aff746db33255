// The built tavrel-acp program as its users meet it: the Node test relay, ACP SDK test agents,
// and people and the owner's app played by nostr-tools. The relay serves wss and https with a
// certificate of a fresh test authority, which the program's test build (tavrel-acp-e2e, with the
// transport's test hook), its HTTPS client and nostr-tools are told to trust; a scenario may run
// the shipped program over plain ws instead. A scenario seeds the relay's store with a
// channel the agent belongs to, starts the program, publishes messages through nostr-tools'
// own relay client, and reads what the relay stored and what the program logged.
//
// Every wait is bounded: a condition is polled until it holds or its limit passes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/json_lines.hpp"
#include "support/node_peer.hpp"
#include "support/node_relay.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel::test::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixed keys of the scenario's cast (secret, public).
struct Person {
  std::string sk;
  std::string pk;
};
inline const Person kAgent{"0000000000000000000000000000000000000000000000000000000000000001",
                           "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
inline const Person kOwner{"0000000000000000000000000000000000000000000000000000000000000002",
                           "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};
inline const Person kStranger{"0000000000000000000000000000000000000000000000000000000000000003",
                              "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"};
inline const Person kAdmin{"0000000000000000000000000000000000000000000000000000000000000004",
                           "e493dbf1c10d80f3581e4904930b1404cc6c13900ee0758474fa94abe8c4cd13"};

inline constexpr const char* kChannel = "5b8c7a2e-1f3d-4c6b-9a0e-2d4f6a8c0e1b";
// A direct-message channel of the owner (or a stranger) and the agent.
inline constexpr const char* kDmChannel = "7e1f0c3a-9b2d-4e5f-8a6c-1d3b5f7a9c0e";
inline constexpr auto kAnswerBound = 60s;

using Tags = std::vector<std::vector<std::string>>;

inline json tmpl(int kind, std::string content, const Tags& tags) {
  json t = json::object();
  t["kind"] = kind;
  t["created_at"] = static_cast<std::int64_t>(std::time(nullptr));
  t["tags"] = tags;
  t["content"] = std::move(content);
  return t;
}

// Events signed by nostr-tools.
inline std::vector<json> sign(const Person& who, const std::vector<json>& templates) {
  auto answer = run_nostr_peer({{"op", "sign"}, {"sk", who.sk}, {"templates", templates}});
  if (!answer) return {};
  return (*answer)["events"].get<std::vector<json>>();
}

// True when nostr-tools verifies the event's id and signature.
inline bool verified(const json& event) {
  auto answer = run_nostr_peer({{"op", "verify"}, {"texts", json::array({event.dump()})}});
  return answer && (*answer)["results"][0]["valid"] == true &&
         (*answer)["results"][0]["id"] == event["id"];
}

class Scenario {
 public:
  struct Options {
    std::vector<std::string> args;        // more program arguments
    std::vector<std::string> agent_args;  // arguments of the SDK test agent
    int agents = 1;
    // wss with the test authority and the program's test build; false: ws and the shipped
    // program.
    bool tls = true;
    std::vector<std::string> channels;    // more channels the agent is a member of
    std::vector<std::string> env;         // more environment of the program ("NAME=value")
  };

  explicit Scenario(Options options) : options_(std::move(options)) {
    if (!peers_installed()) {
      ADD_FAILURE() << "the Node test peers are not installed";
      return;
    }
    seed();
    std::optional<TestCertificates> certificates;
    if (options_.tls) certificates = trust_test_authority();
    relay_ = NodeRelay::start({.store = dir_ / "events.jsonl",
                               .tls = std::move(certificates),
                               .flags = {"--journal", (dir_ / "journal.jsonl").string()}});
    if (!relay_) return;
    agent_.emplace(TrackedAgent::sdk_agent(options_.agent_args));
    start_program();
  }

  ~Scenario() {
    if (child_ && child_->running()) child_->kill_group();
    if (drain_.joinable()) drain_.join();
    if (options_.tls) {
      for (const char* name : kTrustVariables) ::unsetenv(name);
    }
  }

  bool ok() const { return relay_ && child_.has_value(); }
  NodeRelay& relay() { return *relay_; }
  TrackedAgent& agent() { return *agent_; }
  pid_t pid() const { return child_->pid(); }

  // Ends the program with `signal` (unless it has ended) and starts it again against the same
  // relay as `options` say, with a new agent command; the log lines start afresh. The old run's
  // wait status.
  int restart_program(int signal, Options options) {
    const int status = child_->running() ? stop(signal) : child_->wait();
    options_ = std::move(options);
    agent_.emplace(TrackedAgent::sdk_agent(options_.agent_args));
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    start_program();
    return status;
  }

  // Publishes `templates` signed by `who` through nostr-tools' relay client; the signed events.
  std::vector<json> publish(const Person& who, const std::vector<json>& templates) {
    auto answer = run_node_peer("nostr_publisher.mjs",
                                {{"url", relay_->url()}, {"sk", who.sk}, {"templates", templates}});
    if (!answer) return {};
    return (*answer)["events"].get<std::vector<json>>();
  }

  // A message in the scenario's channel that names the agent.
  json mention(const Person& who, std::string text) {
    auto events = publish(who, {tmpl(9, std::move(text), {{"h", kChannel}, {"p", kAgent.pk}})});
    return events.empty() ? json() : events.front();
  }
  // A top-level message to the agent in the direct-message channel.
  json direct(const Person& who, std::string text) {
    auto events =
        publish(who, {tmpl(9, std::move(text), {{"h", kDmChannel}, {"p", kAgent.pk}})});
    return events.empty() ? json() : events.front();
  }

  // The agent's stored messages (kind 9) in `channel`.
  std::vector<json> agent_messages_in(const std::string& channel) const {
    return stored([&](const json& e) {
      if (e.value("pubkey", "") != kAgent.pk || e.value("kind", 0) != 9) return false;
      for (const auto& tag : e["tags"]) {
        if (tag.size() >= 2 && tag[0] == "h" && tag[1] == channel) return true;
      }
      return false;
    });
  }

  // Every event of the relay's store that `keep` accepts.
  std::vector<json> stored(const std::function<bool(const json&)>& keep) const {
    std::vector<json> out;
    for (auto& event : json_lines(dir_ / "events.jsonl")) {
      if (keep(event)) out.push_back(std::move(event));
    }
    return out;
  }

  // Every message the relay's clients sent on its websocket, in the order it received them.
  std::vector<json> journal() const { return json_lines(dir_ / "journal.jsonl"); }

  // The events the agent published (ephemeral ones included) that `keep` accepts, in the order
  // the relay received them.
  std::vector<json> published_by_agent(const std::function<bool(const json&)>& keep) const {
    std::vector<json> out;
    for (const auto& message : journal()) {
      if (!message.is_array() || message.size() < 2 || message[0] != "EVENT" ||
          !message[1].is_object()) {
        continue;
      }
      if (message[1].value("pubkey", "") == kAgent.pk && keep(message[1])) {
        out.push_back(message[1]);
      }
    }
    return out;
  }

  // The agent's stored answers (kind 9) that reference `event_id` in an "e" or "q" tag. A run's
  // progress posts (the acknowledgement of a long turn, milestones: tagged "run_update") are not
  // answers.
  std::vector<json> replies_to(const std::string& event_id) const {
    return stored([&](const json& e) {
      if (e.value("pubkey", "") != kAgent.pk || e.value("kind", 0) != 9) return false;
      for (const auto& tag : e["tags"]) {
        if (!tag.empty() && tag[0] == "run_update") return false;
      }
      for (const auto& tag : e["tags"]) {
        if (tag.size() >= 2 && (tag[0] == "e" || tag[0] == "q") && tag[1] == event_id) {
          return true;
        }
      }
      return false;
    });
  }

  // Polls `done` until it holds or `limit` passes.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = kAnswerBound) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The program's log lines so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool logged(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool eventually_logged(std::string_view text, std::chrono::milliseconds limit = kAnswerBound) {
    return eventually([&] { return logged(text); }, limit);
  }

  // Waits for the program to end on its own; its wait status.
  int wait() {
    if (drain_.joinable()) drain_.join();
    return child_->wait();
  }

  // Sends `signal` and waits for the program's end; its wait status.
  int stop(int signal = SIGTERM) {
    ::kill(child_->pid(), signal);
    if (drain_.joinable()) drain_.join();
    return child_->wait();
  }

 private:
  // The channel's membership (the agent in it) and metadata, written by its administrator.
  void seed() {
    auto events = sign(
        kAdmin, {tmpl(39002, "", {{"d", kChannel}, {"p", kAgent.pk}}),
                 tmpl(39000, "", {{"d", kChannel}, {"name", "general"}}),
                 tmpl(39002, "", {{"d", kDmChannel}, {"p", kAgent.pk}, {"p", kOwner.pk},
                                  {"p", kStranger.pk}}),
                 tmpl(39000, "", {{"d", kDmChannel}, {"name", "dm"}, {"t", "dm"}})});
    std::vector<json> more;
    for (const auto& channel : options_.channels) {
      more.push_back(tmpl(39002, "", {{"d", channel}, {"p", kAgent.pk}}));
      more.push_back(tmpl(39000, "", {{"d", channel}, {"name", channel.substr(0, 8)}}));
    }
    if (!more.empty()) {
      auto signed_more = sign(kAdmin, more);
      events.insert(events.end(), signed_more.begin(), signed_more.end());
    }
    std::ofstream out(dir_ / "events.jsonl");
    for (const auto& e : events) out << e.dump() << "\n";
  }

  // The variables through which the program's websocket (its test build's hook), its HTTPS
  // client (OpenSSL's default trust file) and nostr-tools in Node trust the test authority.
  static constexpr const char* kTrustVariables[] = {"TAVREL_E2E_TRUSTED_ROOTS", "SSL_CERT_FILE",
                                                    "NODE_EXTRA_CA_CERTS"};

  // A fresh authority and the relay's certificate; the children started from now on trust it.
  TestCertificates trust_test_authority() {
    TestCertificates certificates = make_test_certificates();
    const auto ca_file = dir_ / "test-authority.pem";
    std::ofstream(ca_file) << certificates.ca_pem;
    for (const char* name : kTrustVariables) ::setenv(name, ca_file.c_str(), 1);
    return certificates;
  }

  void start_program() {
    const auto program = options_.tls ? binary_dir() / "tests/tavrel-acp-e2e"
                                      : binary_dir() / "src/tavrel-acp";
    // Through env(1) when the run has environment of its own: it becomes the program (same pid).
    std::vector<std::string> argv;
    if (!options_.env.empty()) {
      argv.push_back("env");
      argv.insert(argv.end(), options_.env.begin(), options_.env.end());
    }
    argv.insert(argv.end(), {program.string(),
                                     "--relay-url", relay_->url(),
                                     "--private-key", kAgent.sk,
                                     "--agent-command", agent_->command(),
                                     "--agent-owner", kOwner.pk,
                                     "--agents", std::to_string(options_.agents)});
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    auto child = ChildProcess::start({.argv = argv});
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    drain_ = std::thread([this] {
      while (auto line = child_->read_line(std::chrono::milliseconds(24h))) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(*line));
      }
    });
  }

  Options options_;
  TempDir dir_{"tavrel-e2e"};
  std::unique_ptr<NodeRelay> relay_;
  std::optional<TrackedAgent> agent_;
  std::optional<ChildProcess> child_;
  std::thread drain_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tavrel::test::e2e

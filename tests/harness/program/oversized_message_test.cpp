// The built program against a relay that keeps messages longer than the longest message the
// harness reads: one channel of the agent holds a 1 MiB and a 20 MiB message, which the relay
// sends whenever the channel is subscribed. Each is read away with one warning naming its size,
// and the connection stays: a mention in another channel is answered, and again after the relay
// went away and came back (when the resubscription brings both messages once more). The peak
// memory of the run is printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "support/child_process.hpp"
#include "support/json_lines.hpp"
#include "support/node_peer.hpp"
#include "support/node_relay.hpp"
#include "support/peers_installed.hpp"
#include "support/program_store.hpp"
#include "support/temp_dir.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel::test::oversized {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOversizeAgentKey =
    "0000000000000000000000000000000000000000000000000000000000000005";
constexpr const char* kQuietChannel = "8a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kLargeChannel = "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
constexpr std::size_t kLargeContents[] = {1 << 20, 20 << 20};
// Bounds for a loaded two-core machine running the suite in parallel: they cost time only when
// the test fails.
constexpr auto kStartBound = 120s;
constexpr auto kAnswerBound = 90s;
constexpr auto kStopBound = 30s;
constexpr auto kGroupEndBound = 20s;
constexpr auto kLinePoll = 200ms;

// The length of the EVENT frame that carries a stored event on the channel's subscription: the
// relay writes the event as stored, compactly, behind the type and the subscription id.
std::size_t frame_bytes(const std::string& stored_line, const std::string& channel) {
  return std::string(R"(["EVENT","ch-)").size() + channel.size() + std::string(R"(",)").size() +
         stored_line.size() + std::string("]").size();
}

// The warning for a message of `bytes` read away.
std::string dropped_warning(std::size_t bytes) {
  return "relay message of " + std::to_string(bytes) + " bytes exceeds the 524288 byte limit";
}

// The agent's answers in the store (kind 9, not a run's progress post) that refer to `id`.
std::size_t answers_to(const std::filesystem::path& store, const std::string& agent,
                       const std::string& id) {
  std::size_t n = 0;
  for (const json& e : json_lines(store)) {
    if (e.value("kind", 0) != 9 || e.value("pubkey", "") != agent) continue;
    bool progress = false, refers = false;
    for (const json& tag : e["tags"]) {
      if (!tag.is_array() || tag.empty()) continue;
      if (tag[0] == "run_update") progress = true;
      if (tag.size() >= 2 && (tag[0] == "e" || tag[0] == "q") && tag[1] == id) refers = true;
    }
    n += !progress && refers;
  }
  return n;
}

// The subscription requests of the large channel that the relay answered with its stored
// messages (created at `created_at`): one per time each of them was sent.
std::size_t large_channel_deliveries(const std::filesystem::path& journal,
                                     std::uint64_t created_at) {
  std::size_t n = 0;
  for (const json& m : json_lines(journal)) {
    if (!m.is_array() || m.size() < 3 || m[0] != "REQ" ||
        m[1] != std::string("ch-") + kLargeChannel) {
      continue;
    }
    const json& filter = m[2];
    n += !filter.contains("since") || filter["since"].get<std::uint64_t>() <= created_at;
  }
  return n;
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// Peak resident memory of a running process, in KiB (VmHWM); 0 when it cannot be read.
std::size_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class ProgramRun {
 public:
  explicit ProgramRun(ChildProcess child) : child_(std::move(child)) {}

  // Reads the program's lines until `done` holds or `limit` passes.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (auto line = child_.read_line(kLinePoll)) lines_.push_back(std::move(*line));
    }
    return true;
  }
  bool until_logged(std::string_view text, std::chrono::milliseconds limit) {
    return until([&] { return count_containing(lines_, text) > 0; }, limit);
  }

  // SIGTERM, then the rest of the output and the wait status.
  int stop() {
    ::kill(child_.pid(), SIGTERM);
    while (auto line = child_.read_line(
               std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound))) {
      lines_.push_back(std::move(*line));
    }
    return child_.wait();
  }

  pid_t pid() const { return child_.pid(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  ChildProcess child_;
  std::vector<std::string> lines_;
};

TEST(OversizedMessages, AreDroppedWithAWarningAndTheConnectionKeepsAnswering) {
  ASSERT_TRUE(peers_installed());
  TempDir dir("tavrel-oversize");
  const auto store = dir / "events.jsonl";
  const auto journal = dir / "journal.jsonl";
  const auto admin = nostr::Keys::generate();
  const auto owner = nostr::Keys::generate();
  const std::string agent_pubkey = nostr::Keys::parse(kOversizeAgentKey)->public_key().to_hex();
  const auto created_at = static_cast<std::uint64_t>(std::time(nullptr));
  std::vector<std::size_t> sizes;
  {
    std::ofstream out(store);
    write_channel(out, admin, kQuietChannel, agent_pubkey, "quiet");
    write_channel(out, admin, kLargeChannel, agent_pubkey, "large");
    for (const std::size_t content : kLargeContents) {
      nostr::EventTemplate message;
      message.kind = 9;
      message.created_at = created_at;
      message.tags = {{"h", kLargeChannel}};
      message.content.assign(content, 'x');
      const std::string line = nostr::sign_event(message, admin)->as_json();
      out << line << "\n";
      sizes.push_back(frame_bytes(line, kLargeChannel));
    }
  }
  auto relay = NodeRelay::start({.store = store, .flags = {"--journal", journal.string()}});
  ASSERT_TRUE(relay);
  auto agent = TrackedAgent::sdk_agent();
  auto child = ChildProcess::start(
      {.argv = {tavrel_acp_program(), "--relay-url", relay->url(), "--private-key",
                kOversizeAgentKey, "--agent-command", agent.command(), "--agent-owner",
                owner.public_key().to_hex(), "--agents", "1", "--subscribe", "all"}});
  ASSERT_TRUE(child) << child.error();
  ProgramRun run(std::move(*child));
  ASSERT_TRUE(run.until_logged("presence set to online", kStartBound))
      << testing::PrintToString(run.lines());

  const auto mention = [&](const std::string& text) -> std::string {
    const json request = {
        {"url", relay->url()},
        {"sk", std::string(owner.secret_key().to_hex().expose())},
        {"templates", json::array({{{"kind", 9},
                                    {"created_at", std::time(nullptr)},
                                    {"tags", json::array({json::array({"h", kQuietChannel}),
                                                          json::array({"p", agent_pubkey})})},
                                    {"content", text}}})}};
    const auto published = run_node_peer("nostr_publisher.mjs", request);
    if (!published) return "";
    return (*published)["events"][0]["id"];
  };
  // Every time the relay sent the two messages, each was dropped with one warning of its own.
  const auto one_warning_per_delivery = [&] {
    const std::size_t deliveries = large_channel_deliveries(journal, created_at);
    for (const std::size_t bytes : sizes) {
      if (count_containing(run.lines(), dropped_warning(bytes)) != deliveries) return false;
    }
    return deliveries > 0;
  };

  const std::string first = mention("hello, what can you do?");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(run.until([&] { return answers_to(store, agent_pubkey, first) > 0; }, kAnswerBound))
      << testing::PrintToString(run.lines());
  EXPECT_TRUE(run.until(one_warning_per_delivery, kAnswerBound))
      << testing::PrintToString(run.lines());

  // The relay goes away and comes back with the same store: the resubscription brings both
  // messages again, and the connection still holds.
  relay->kill();
  ASSERT_TRUE(relay->restart());
  ASSERT_TRUE(run.until(
      [&] {
        return count_containing(run.lines(), "autonomous reconnect succeeded") +
                   count_containing(run.lines(), "relay reconnected to") >
               0;
      },
      kAnswerBound))
      << testing::PrintToString(run.lines());
  const std::string second = mention("and after the relay came back?");
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(run.until([&] { return answers_to(store, agent_pubkey, second) > 0; }, kAnswerBound))
      << testing::PrintToString(run.lines());
  EXPECT_TRUE(run.until(one_warning_per_delivery, kAnswerBound))
      << testing::PrintToString(run.lines());
  EXPECT_GE(large_channel_deliveries(journal, created_at), 2u);
  const std::size_t peak_kib = peak_rss_kib(run.pid());

  const int status = run.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answers_to(store, agent_pubkey, first), 1u);
  EXPECT_EQ(answers_to(store, agent_pubkey, second), 1u);
  EXPECT_EQ(count_containing(run.lines(), "exceeds the 524288 byte limit"),
            sizes.size() * large_channel_deliveries(journal, created_at));
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound)) << "no agent process is left";
  std::printf("peak resident memory of the program: %zu KiB; the messages were sent %zu times\n",
              peak_kib, large_channel_deliveries(journal, created_at));
}

}  // namespace
}  // namespace tavrel::test::oversized

// The chaos run: conversations in many channels with several agents while the relay is dropped
// (killed and started again on its store) and agents are killed with SIGKILL at random moments.
// The run ends when every message is answered or its time limit passes; it then stops the
// program and counts what the relay stored: every message must be answered exactly once, and no
// agent process may be left.
//
// Each channel is one conversation: its next message is published once the previous one has its
// answer, so a reply answers exactly one message. The drops and kills are spread over the
// traffic: message i is published only after its share of them has happened.
//
// An agent is only killed while it is in a turn (so the program notices at once), one at a time
// (the next kill waits for the replacement), and never when its slot has lost two agents within
// a minute (a third loss would open the slot's circuit for five minutes).
#pragma once

#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "restart_support.hpp"
#include "support/processes.hpp"

namespace tavrel::test::e2e {

struct ChaosPlan {
  int messages = 0;
  int channels = 0;
  int agents = 0;
  int relay_drops = 0;
  int agent_kills = 0;
  std::chrono::seconds limit{0};  // the whole run's bound
  unsigned seed = 0;
};

struct ChaosFigures {
  int messages = 0;    // published
  int answered = 0;    // with at least one answer
  int duplicates = 0;  // answers beyond the first
  int lost = 0;        // without an answer
  int relay_drops = 0;
  int agent_kills = 0;
  double wall_seconds = 0;
  int exit_status = -1;   // the program's wait status after SIGTERM
  int processes_left = 0; // agent processes still alive after the stop

  std::string text() const {
    std::ostringstream out;
    out << "messages=" << messages << " answered=" << answered << " duplicates=" << duplicates
        << " lost=" << lost << " relay_drops=" << relay_drops << " agent_kills=" << agent_kills
        << " wall_time=" << wall_seconds << "s exit_status=" << exit_status
        << " processes_left=" << processes_left;
    return out.str();
  }
};

namespace chaos_detail {

using Clock = std::chrono::steady_clock;
inline constexpr auto kSlotCrashWindow = std::chrono::seconds(62);
inline constexpr std::size_t kKillsPerWindow = 2;
inline constexpr auto kReplacementBound = std::chrono::seconds(20);
inline constexpr auto kNoBusyAgentGrace = std::chrono::seconds(3);

inline std::string channel_id(int index) {
  char text[40];
  std::snprintf(text, sizeof text, "3f6a1c2e-8b4d-4e7f-9a1b-%012d", index);
  return text;
}

// For every event id the agent's answers quote or reference, their number (acknowledgements
// left out).
inline std::map<std::string, int> answer_counts(const Scenario& s) {
  std::map<std::string, int> counts;
  for (const auto& e : s.stored([](const json& e) {
         return e.value("pubkey", "") == kAgent.pk && e.value("kind", 0) == 9 &&
                !acknowledgement(e);
       })) {
    std::set<std::string> named;
    for (const auto& tag : e["tags"]) {
      if (tag.size() >= 2 && (tag[0] == "e" || tag[0] == "q") && tag[1].is_string()) {
        named.insert(tag[1].get<std::string>());
      }
    }
    for (const auto& id : named) ++counts[id];
  }
  return counts;
}

// The agents by slot, followed through the program's log: each start logs the agent's
// initialize answer (which names the agent's process) with its slot, and each lost agent a
// "respawning" line with its slot. Whether an agent is in a turn comes from the turn log.
class Slots {
 public:
  explicit Slots(std::size_t count) : pids_(count), crashes_(count) {}

  // Reads the log lines that came since the last call.
  void update(const std::vector<std::string>& lines, Clock::time_point now) {
    for (; seen_ < lines.size(); ++seen_) {
      const std::string& line = lines[seen_];
      const auto field = line.rfind(" agent=");
      if (field == std::string::npos) continue;
      const auto slot = static_cast<std::size_t>(std::atoi(line.c_str() + field + 7));
      if (slot >= pids_.size()) continue;
      constexpr std::string_view kInitialized = "agent initialized: ";
      if (const auto at = line.find(kInitialized); at != std::string::npos) {
        const auto begin = at + kInitialized.size();
        const auto answer = json::parse(line.substr(begin, field - begin), nullptr, false);
        if (answer.is_object() && answer.contains("_meta")) {
          pids_[slot] = answer["_meta"]["peer"].value("pid", pid_t{0});
        }
        if (awaiting_ == slot) awaiting_.reset();
      } else if (line.find("respawning") != std::string::npos) {
        if (counted_ == slot) {
          counted_.reset();  // the loss of the agent killed last, counted at the kill
        } else {
          crashes_[slot].push_back(now);
        }
      }
    }
  }
  bool awaiting_replacement() const { return awaiting_.has_value(); }
  // The agent killed last had finished its turn after all: the program replaces it only once it
  // hands it work, so the next kill does not wait for that.
  void stop_waiting() { awaiting_.reset(); }
  Clock::time_point killed_at() const { return killed_at_; }

  // A slot whose agent is in a turn and may be killed now: the program has not lost the slot's
  // agent twice within the crash window (a third loss would open the slot's circuit).
  std::optional<std::size_t> pick(const TurnLog& log, std::mt19937& random, Clock::time_point now) {
    std::vector<std::size_t> candidates;
    for (std::size_t slot = 0; slot < pids_.size(); ++slot) {
      auto& history = crashes_[slot];
      std::erase_if(history, [&](Clock::time_point t) { return now - t >= kSlotCrashWindow; });
      const auto busy = log.in_turn.find(pids_[slot]);
      const auto state = pids_[slot] > 0 ? process_state(pids_[slot]) : std::nullopt;
      if (state && *state != 'Z' && history.size() < kKillsPerWindow &&
          busy != log.in_turn.end() && busy->second) {
        candidates.push_back(slot);
      }
    }
    if (candidates.empty()) return std::nullopt;
    return candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(random)];
  }

  void kill(std::size_t slot, Clock::time_point now) {
    ::kill(-pids_[slot], SIGKILL);
    // Counted now: the program's own line may come late.
    crashes_[slot].push_back(now);
    counted_ = slot;
    awaiting_ = slot;
    killed_at_ = now;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<std::vector<Clock::time_point>> crashes_;
  std::size_t seen_ = 0;
  std::optional<std::size_t> awaiting_;
  std::optional<std::size_t> counted_;
  Clock::time_point killed_at_{};
};

// Every agent process group of the turn log that still has a live member, after waiting up to
// `limit` for them to end.
inline int agents_left(const TurnLog& log, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    int left = 0;
    for (const pid_t pid : log.started) left += live_group_members(pid).empty() ? 0 : 1;
    if (left == 0 || Clock::now() >= until) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace chaos_detail

// Runs `plan` against the built program; failures of the run's machinery (the relay or the
// program not starting) are recorded as test failures and give what was counted so far.
inline ChaosFigures run_chaos(const ChaosPlan& plan) {
  using namespace chaos_detail;
  const auto started = Clock::now();
  ChaosFigures figures;
  std::mt19937 random(plan.seed);
  TempDir marks("tavrel-chaos");
  const auto turn_log = marks / "turns";
  std::vector<std::string> channels;
  for (int c = 0; c < plan.channels; ++c) channels.push_back(channel_id(c));

  Scenario s({.agent_args = {"--reply-delay", "300", "--turn-log", turn_log.string()},
              .agents = plan.agents,
              .channels = channels});
  if (!s.ok() || !s.eventually_logged("presence set to online")) {
    ADD_FAILURE() << "the program did not start: " << testing::PrintToString(s.lines());
    return figures;
  }

  // Per channel: the messages published so far (event ids) and whether the last one is answered.
  std::vector<std::vector<std::string>> sent(channels.size());
  std::vector<std::string> all_sent;
  Slots slots(static_cast<std::size_t>(plan.agents));
  std::optional<Clock::time_point> no_busy_agent_since;
  std::uniform_int_distribution<int> down_ms(0, 1500);

  // The share of drops (or kills) due before message `i` goes out: all of them within the first
  // four fifths of the messages, so the last ones are answered without a tail of retries.
  auto due = [&](int total, int i) {
    return std::min(total, total * i * 5 / std::max(4 * plan.messages, 1));
  };
  std::size_t rotation = 0;

  while (Clock::now() - started < plan.limit) {
    const auto now = Clock::now();
    // The program ended by itself (it gives up when no agent is left): nothing more is answered.
    const auto state = process_state(s.pid());
    if (!state || *state == 'Z') break;
    const TurnLog log = TurnLog::read(turn_log);
    slots.update(s.lines(), now);
    const auto counts = answer_counts(s);
    const auto answered = [&](const std::string& id) {
      const auto it = counts.find(id);
      return it != counts.end() && it->second > 0;
    };
    const int next = static_cast<int>(all_sent.size());
    if (next == plan.messages &&
        std::all_of(all_sent.begin(), all_sent.end(), answered)) {
      break;
    }

    // The chaos due before the next message.
    if (figures.relay_drops < due(plan.relay_drops, next + 1)) {
      s.relay().kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(down_ms(random)));
      if (!s.relay().restart()) break;
      ++figures.relay_drops;
      continue;
    }
    const bool kill_due = figures.agent_kills < due(plan.agent_kills, next + 1);
    if (kill_due) {
      if (slots.awaiting_replacement()) {
        if (now - slots.killed_at() > kReplacementBound) slots.stop_waiting();
      } else if (const auto slot = slots.pick(log, random, now)) {
        slots.kill(*slot, now);
        ++figures.agent_kills;
        no_busy_agent_since.reset();
        continue;
      } else if (!no_busy_agent_since) {
        no_busy_agent_since = now;
      }
    }
    // Traffic waits for a due kill while an agent may still become busy.
    const bool held = kill_due &&
                      (!no_busy_agent_since || now - *no_busy_agent_since < kNoBusyAgentGrace) &&
                      !slots.awaiting_replacement();

    // The next messages, each to a channel whose conversation is answered so far (the channels
    // taken in turn), as far as the chaos due before them has happened.
    std::vector<json> templates;
    std::vector<std::size_t> targets;
    for (std::size_t k = 0; !held && k < channels.size(); ++k) {
      const int i = next + static_cast<int>(templates.size());
      if (i >= plan.messages || figures.relay_drops < due(plan.relay_drops, i)) break;
      const std::size_t c = (rotation + k) % channels.size();
      if (!sent[c].empty() && !answered(sent[c].back())) continue;
      templates.push_back(tmpl(9, "chaos message " + std::to_string(i),
                               {{"h", channels[c]}, {"p", kAgent.pk}}));
      targets.push_back(c);
    }
    if (!templates.empty()) {
      rotation = (targets.back() + 1) % channels.size();
      const auto events = s.publish(kOwner, templates);
      if (events.size() != templates.size()) break;
      for (std::size_t k = 0; k < events.size(); ++k) {
        sent[targets[k]].push_back(events[k]["id"]);
        all_sent.push_back(events[k]["id"]);
      }
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Turns still running end before the stop, so an answer on its way is counted.
  Scenario::eventually(
      [&] {
        const TurnLog log = TurnLog::read(turn_log);
        return std::none_of(log.started.begin(), log.started.end(), [&](pid_t pid) {
          return log.in_turn.at(pid) && !live_group_members(pid).empty();
        });
      },
      std::chrono::seconds(30));
  figures.exit_status = s.stop();
  figures.processes_left = agents_left(TurnLog::read(turn_log), std::chrono::milliseconds(5000));
  figures.messages = static_cast<int>(all_sent.size());
  const auto counts = answer_counts(s);
  for (const auto& id : all_sent) {
    const auto it = counts.find(id);
    const int n = it == counts.end() ? 0 : it->second;
    figures.answered += n > 0 ? 1 : 0;
    figures.lost += n == 0 ? 1 : 0;
    figures.duplicates += std::max(n - 1, 0);
  }
  figures.wall_seconds =
      std::chrono::duration<double>(Clock::now() - started).count();
  if (figures.lost > 0 || figures.duplicates > 0 || !WIFEXITED(figures.exit_status) ||
      WEXITSTATUS(figures.exit_status) != 0) {
    // What it takes to find out why: the program's log, the relay's store and the messages.
    const auto kept = std::filesystem::temp_directory_path() /
                      ("tavrel-chaos-" + std::to_string(plan.seed) + "-" +
                       std::to_string(::getpid()));
    std::filesystem::create_directories(kept);
    std::ofstream log_file(kept / "program.log");
    for (const auto& line : s.lines()) log_file << line << "\n";
    std::ofstream events_file(kept / "events.jsonl");
    for (const auto& e : s.stored([](const json&) { return true; })) events_file << e.dump() << "\n";
    std::ofstream messages_file(kept / "messages.txt");
    for (const auto& id : all_sent) {
      const auto it = counts.find(id);
      messages_file << id << " " << (it == counts.end() ? 0 : it->second) << "\n";
    }
    ADD_FAILURE() << "messages lost or answered twice, or the program failed; the program's log, the relay's store and "
                     "each message's answer count are kept in "
                  << kept.string();
  }
  return figures;
}

}  // namespace tavrel::test::e2e

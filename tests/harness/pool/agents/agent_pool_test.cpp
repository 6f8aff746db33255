/*
 * Checks how AgentPool keeps track of its agents, using real sleeping agent processes from
 * AgentsFixture. Claiming an agent moves it out of its slot, and return_agent puts it back and
 * applies any channel resets deferred while it was out. Each test first sets the pool's public
 * state (slots, in_flight, deferred_resets, the result channel) by hand. It then calls one pool
 * method and checks both the return value and the state left behind. Where several outcomes follow
 * one rule (claiming, model switching, system prompt support), the cases sit in a table.
 */
#include "pool/agents/agent_pool.hpp"

#include <gtest/gtest.h>

#include "harness/pool/agents/agents_fixture.hpp"
#include "base/log.hpp"

namespace tavrel::pool::test {
namespace {

using log::Level;

// Two distinct channel ids. kC is the channel whose sessions pool_of seeds; kOther is a channel
// whose state must stay untouched.
const base::Uuid kC = channel_n(1);
const base::Uuid kOther = channel_n(2);

class AgentPoolTest : public AgentsFixture {
 protected:
  // A pool of `n` idle agents; the agents named in `with_session` hold a session for kC.
  AgentPool pool_of(std::size_t n, std::vector<std::size_t> with_session = {}) {
    // Slots are optional so that a claimed agent can leave its slot empty; pool_of starts with
    // every slot filled.
    std::vector<std::optional<OwnedAgent>> slots;
    for (std::size_t i = 0; i < n; ++i) slots.emplace_back(agent(i));
    // Each session id carries its slot, such as "s-1" or "s-2", so a case can tell which holder
    // was picked. An index in with_session must be below n.
    for (std::size_t i : with_session) slots[i]->sessions.sessions[kC] = "s-" + std::to_string(i);
    return AgentPool::from_slots(std::move(slots));
  }
  // A running turn record of the agent of `slot` in `channel`.
  static TaskMeta turn(std::size_t slot, std::optional<base::Uuid> channel,
                       std::optional<SteerSender> steer = std::nullopt) {
    // The turn id is derived from the slot, so slot 2 gives "turn-2". Without a steer sender,
    // send_steer finds the turn but cannot reach it.
    TaskMeta meta;
    meta.turn_id = "turn-" + std::to_string(slot);
    meta.slot = slot;
    meta.channel = channel;
    meta.steer_tx = std::move(steer);
    return meta;
  }
};

TEST_F(AgentPoolTest, ClaimPrefersTheLowestSlotWithTheChannelsSessionElseTheLowestFree) {
  struct Case {
    const char* name;
    std::vector<bool> occupied;
    std::vector<std::size_t> with_session;
    std::optional<base::Uuid> preferred;
    std::optional<std::size_t> claimed;
  };
  // Rule under test: among occupied slots, the lowest one holding a session for the preferred
  // channel wins. Otherwise, or with no preference (the heartbeat), the lowest occupied slot wins,
  // and with none occupied nothing is claimed. For example, in "session holder out, lowest free"
  // slot 0 is emptied and no slot has a session, so slot 1 is claimed.
  const std::vector<Case> cases = {
      {"session in slot 1", {true, true}, {1}, kC, 1},
      {"another channel", {true, true}, {1}, kOther, 0},
      {"lowest of two sessions", {true, true, true}, {1, 2}, kC, 1},
      {"heartbeat takes the lowest", {true, true}, {1}, std::nullopt, 0},
      {"session holder out, lowest free", {false, true, true}, {}, kC, 1},
      {"all out", {false, false}, {}, kC, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPool pool = pool_of(c.occupied.size(), c.with_session);
    for (std::size_t i = 0; i < c.occupied.size(); ++i) {
      // An emptied slot stands for an agent already out in a turn, so try_claim must skip it.
      if (!c.occupied[i]) pool.slots[i].reset();
    }
    auto claimed = pool.try_claim(c.preferred);
    ASSERT_EQ(claimed.has_value(), c.claimed.has_value());
    if (!claimed) continue;
    EXPECT_EQ(claimed->slot, *c.claimed);
    // The claimed agent now lives in the returned value, and its slot stays empty until
    // return_agent.
    EXPECT_FALSE(pool.slots[*c.claimed]) << "the slot is empty while its agent is out";
  }
}

TEST_F(AgentPoolTest, DeferredResetsApplyOnReturnSlotBySlot) {
  AgentPool pool = pool_of(3);
  // With nothing in flight there is no agent that could hold kC's session after its turn, so the
  // call returns 0 and records nothing.
  EXPECT_EQ(pool.defer_channel_reset(kC), 0u) << "no turn runs";
  EXPECT_TRUE(pool.deferred_resets.empty());

  // Slots 0 and 2 are out on other channels; both may hold a session for kC.
  OwnedAgent a0 = *pool.try_claim(std::nullopt);
  pool.try_claim(std::nullopt);  // slot 1 goes too, then comes back below
  OwnedAgent a2 = *pool.try_claim(std::nullopt);
  // The map key and the slot inside the record differ here: key 1 holds a turn of slot 0, and key
  // 2 one of slot 2.
  pool.in_flight[1] = turn(0, kOther);
  pool.in_flight[2] = turn(2, std::nullopt);
  // Session state is set on the claimed agents, as if gained during their turns; kOther's session
  // must survive the reset.
  a0.sessions.sessions[kC] = "s0";
  a0.sessions.pending_core[kC] = "core";
  a0.sessions.sessions[kOther] = "kept";
  a2.sessions.sessions[kC] = "s2";
  // Both in-flight turns count although neither runs on kC, and one of them is the channel-less
  // heartbeat turn, so 2 slots now owe a reset for kC.
  EXPECT_EQ(pool.defer_channel_reset(kC), 2u);

  // Returning slot 0 drops kC's session and pending core, keeps kOther's session, and removes only
  // slot 0 from the deferred set, leaving {2}.
  pool.return_agent(std::move(a0));
  ASSERT_TRUE(pool.slots[0]);
  EXPECT_FALSE(pool.slots[0]->sessions.sessions.contains(kC));
  EXPECT_FALSE(pool.slots[0]->sessions.pending_core.contains(kC));
  EXPECT_EQ(pool.slots[0]->sessions.sessions.at(kOther), "kept");
  EXPECT_EQ(pool.deferred_resets.at(kC), std::set<std::size_t>{2});

  // Once the last owing slot is back, the kC entry leaves deferred_resets altogether instead of
  // staying as an empty set.
  pool.return_agent(std::move(a2));
  EXPECT_FALSE(pool.slots[2]->sessions.sessions.contains(kC));
  EXPECT_TRUE(pool.deferred_resets.empty());
}

TEST_F(AgentPoolTest, ReturnIntoAnOccupiedSlotLogsTheFaultAndReplacesTheOccupant) {
  // Captures records down to trace level so that the error line and its idx field can be read.
  log::CaptureSink logs{"trace"};
  AgentPool pool = pool_of(2);
  // The old occupant's process id is kept so the test can later see its process group end; the
  // fixture starts each agent leading its own group.
  const pid_t old_group = *pool.slots[1]->client.process_id();
  OwnedAgent stray = agent(1);
  const pid_t new_pid = *stray.client.process_id();

  // Slot 1 is still filled by pool_of, so this return takes the occupied-slot path. It logs one
  // error, keeps the new agent and kills the old one.
  pool.return_agent(std::move(stray));
  const auto lines = logs.find(Level::kError, "tavrel_acp::pool",
                               "BUG: return_agent called for slot 1 which is already occupied — "
                               "overwriting");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_NE(lines[0].field("idx"), nullptr);
  EXPECT_EQ(lines[0].field("idx")->value, "1");
  EXPECT_EQ(pool.slots[1]->client.process_id(), new_pid);
  EXPECT_TRUE(group_gone_within(old_group, 5000ms)) << "the replaced agent is killed";

  // A slot index beyond the pool's two slots is not replaced with a log line; it throws
  // std::logic_error.
  EXPECT_THROW(pool.return_agent(agent(7)), std::logic_error);
}

TEST_F(AgentPoolTest, SteerReachesTheChannelsTurnOrFailsWithItsReason) {
  AgentPool pool = pool_of(1);
  auto request = [] { return SteerRequest{{"more"}, std::nullopt, std::nullopt}; };
  auto error_of = [](const expected<void, SteerError>& r) { return r.error().debug_text(); };

  // With no turn in flight there is nothing to steer, so the reason given is PromptCompleted.
  EXPECT_EQ(error_of(pool.send_steer(kC, request())), "PromptCompleted");
  pool.in_flight[1] = turn(0, std::nullopt);  // the heartbeat never takes steers
  EXPECT_EQ(error_of(pool.send_steer(kC, request())), "PromptCompleted");

  // A turn on kC is found, but with no steer_tx installed it shows up as a Transport error.
  pool.in_flight[2] = turn(0, kC);
  EXPECT_EQ(error_of(pool.send_steer(kC, request())), "Transport(\"steer_tx not installed\")");

  auto [tx, rx] = runtime::channel<SteerRequest>(kSteerChannelCapacity);
  pool.in_flight[2].steer_tx = tx;
  // send_steer does not wait for room. The second request finds the channel full and is dropped
  // rather than queued, as the two try_recv calls confirm.
  EXPECT_TRUE(pool.send_steer(kC, request()).has_value());
  EXPECT_EQ(error_of(pool.send_steer(kC, request())), "Transport(\"no available capacity\")");
  ASSERT_TRUE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.try_recv().has_value()) << "the refused request was dropped";

  { auto gone = std::move(rx); }
  EXPECT_EQ(error_of(pool.send_steer(kC, request())), "Transport(\"channel closed\")");
}

TEST_F(AgentPoolTest, ModelSwitchOfTheIdleSessionHolder) {
  // A model catalogue offering only "opus". Attached to slot 1, it makes "haiku" a kNotOffered
  // case.
  const nlohmann::json offered = {
      {"id", "model"},
      {"category", "model"},
      {"options", nlohmann::json::array({{{"value", "opus"}, {"name", "Opus"}}})}};
  struct Case {
    const char* name;
    std::vector<std::size_t> with_session;
    bool out;           // the session holder is out in a turn
    bool catalogue;     // the holder reported its model choice
    std::string model;
    ModelSwitchResult result;
  };
  // Only an idle agent holding kC's session can switch, and with no catalogue reported any model
  // name is accepted. After a switch, the holder gets model_switched and configured_model, and
  // kC's session is gone from every slot. After a refusal the session stays.
  const std::vector<Case> cases = {
      {"no session holder", {}, false, false, "opus", ModelSwitchResult::kNoIdleAgent},
      {"holder out in a turn", {1}, true, false, "opus", ModelSwitchResult::kNoIdleAgent},
      {"no catalogue accepts any model", {1}, false, false, "any", ModelSwitchResult::kSwitched},
      {"offered", {1}, false, true, "opus", ModelSwitchResult::kSwitched},
      {"not offered", {1}, false, true, "haiku", ModelSwitchResult::kNotOffered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPool pool = pool_of(2, c.with_session);
    if (c.catalogue) pool.slots[1]->capabilities = AgentModelCapabilities{{offered}, std::nullopt};
    std::optional<OwnedAgent> out;
    // Claiming for kC takes slot 1, the holder, out of the pool, so no idle holder remains; the
    // optional keeps the agent alive through the call.
    if (c.out) out = pool.try_claim(kC);
    EXPECT_EQ(pool.switch_idle_agent_model(kC, c.model), c.result);
    // With the holder out, slot 1 is empty and the loop below would dereference it, so the state
    // checks are skipped.
    if (c.out) continue;
    for (const auto& slot : pool.slots) {
      const bool switched = c.result == ModelSwitchResult::kSwitched && slot->slot == 1;
      EXPECT_EQ(slot->model_switched, switched);
      EXPECT_EQ(slot->configured_model, switched ? std::optional<std::string>(c.model)
                                                 : std::nullopt);
      if (c.result == ModelSwitchResult::kSwitched) {
        EXPECT_FALSE(slot->sessions.sessions.contains(kC)) << "the next turn starts a session";
      }
    }
    if (c.result == ModelSwitchResult::kNotOffered) {
      EXPECT_TRUE(pool.slots[1]->sessions.sessions.contains(kC));
    }
  }
}

TEST_F(AgentPoolTest, ResultsAreTakenWithoutWaitingAndEmptyIsToldFromClosed) {
  AgentPool pool = pool_of(1);
  // The call returns at once; with nothing sent the error is kEmpty, which must differ from the
  // kDisconnected seen after close.
  EXPECT_EQ(pool.result_rx_try_recv().error(), runtime::TryRecvError::kEmpty);
  OwnedAgent out = *pool.try_claim(std::nullopt);
  // The claimed agent travels inside the PromptResult, the way a finished turn hands its agent
  // back.
  ASSERT_TRUE(pool.result_tx
                  .send(PromptResult{std::move(out), "t-1", {PromptOutcome::Exited{}}, std::nullopt,
                                     PromptSource::heartbeat()})
                  .has_value());
  auto got = pool.result_rx_try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->turn_id, "t-1");
  EXPECT_EQ(got->source, PromptSource::heartbeat());
  // After the receiving side closes and its one result has been taken, the next take reports
  // kDisconnected rather than kEmpty.
  pool.result_rx.close();
  EXPECT_EQ(pool.result_rx_try_recv().error(), runtime::TryRecvError::kDisconnected);
}

TEST_F(AgentPoolTest, InvalidationForgetsWhatIsKeptPerChannelOrForTheHeartbeat) {
  SessionState s;
  s.sessions[kC] = "s-c";
  s.sessions[kOther] = "s-other";
  s.turn_counts[kC] = 3;
  s.session_canvas[kC] = "canvas";
  s.scopes[kC] = keelbrook::ContextScope{};
  s.grant_expiry[kC] = std::chrono::system_clock::now();
  s.heartbeat_session = "s-hb";
  s.heartbeat_turns = 4;

  // Returns true because kC had a session. Every per-channel map loses its kC entry while kOther's
  // session stays.
  EXPECT_TRUE(s.invalidate_channel(kC));
  EXPECT_FALSE(s.sessions.contains(kC));
  EXPECT_TRUE(s.turn_counts.empty() && s.session_canvas.empty() && s.scopes.empty() &&
              s.grant_expiry.empty());
  EXPECT_EQ(s.sessions.at(kOther), "s-other");

  // A channel without a session still loses what was fetched for it.
  s.pending_core[kC] = "core";
  s.session_canvas[kC] = "canvas";
  // Returns false because kC has no session left, yet the pending_core and session_canvas entries
  // are still cleared.
  EXPECT_FALSE(s.invalidate_channel(kC));
  EXPECT_TRUE(s.pending_core.empty() && s.session_canvas.empty());

  // Invalidating the heartbeat source clears only heartbeat_session and heartbeat_turns; channel
  // sessions stay.
  s.invalidate(PromptSource::heartbeat());
  EXPECT_EQ(s.heartbeat_session, std::nullopt);
  EXPECT_EQ(s.heartbeat_turns, 0u);
  EXPECT_EQ(s.sessions.at(kOther), "s-other");
  // Invalidating a channel source clears that channel's session; kOther's was the last one, so the
  // map ends empty.
  s.invalidate(PromptSource::channel(kOther));
  EXPECT_TRUE(s.sessions.empty());

  s.sessions[kC] = "again";
  s.heartbeat_session = "hb";
  s.heartbeat_turns = 2;
  // invalidate_all clears the channel sessions and the heartbeat state together.
  s.invalidate_all();
  EXPECT_TRUE(s.sessions.empty());
  EXPECT_EQ(s.heartbeat_session, std::nullopt);
  EXPECT_EQ(s.heartbeat_turns, 0u);
}

TEST_F(AgentPoolTest, SystemPromptSupportByNameAndProtocolVersion) {
  struct Case {
    std::string name;
    std::uint32_t protocol;
    std::optional<bool> goose;
    bool support;
  };
  // Each row sets name, protocol version and goose_system_prompt together. For "goose" the
  // recorded result decides, and an unrecorded one counts as unsupported. The other names here
  // give a fixed answer at the versions shown.
  const std::vector<Case> cases = {
      {"@agentclientprotocol/claude-agent-acp", 1, std::nullopt, true},
      {"goose", 2, std::nullopt, false},  // never tried
      {"goose", 1, true, true},
      {"goose", 2, false, false},
      {"unknown", 2, std::nullopt, true},
      {"tavrel-agent", 1, std::nullopt, false},
      {"@agentclientprotocol/codex-acp", 3, std::nullopt, true},
  };
  // One agent record is reused, since each row overwrites the name, version and goose flag it is
  // checked on.
  OwnedAgent a = agent(0);
  for (const auto& c : cases) {
    a.name = c.name;
    a.protocol_version = c.protocol;
    a.goose_system_prompt = c.goose;
    EXPECT_EQ(a.has_system_prompt_support(), c.support) << c.name << " v" << c.protocol;
  }
}

}  // namespace
}  // namespace tavrel::pool::test

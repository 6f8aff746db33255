/*
 * Tests match_event_on, which tries the rules in order against an event by channel scope, kind,
 * agent mention and filter. The first accepting rule yields a RuleMatch with its prompt tag or
 * name and its index. A filter error, timeout or failure to start fails closed for the whole event
 * and writes one log line. Filters run through an Evaluator with a slot count, a run limit, a
 * start limit and a context builder, on the runtime's blocking threads. The global Hold gate lets
 * a filter function block its worker, so tests can make timeouts, overruns and full slots on
 * demand. SetUp resets the gate and TearDown opens it, so no worker stays blocked after a test.
 */
#include "filter/match.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "filter/evaluation_pool.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace tavrel::filter {
namespace {

using namespace std::chrono_literals;

const base::Uuid kChannel = *base::Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
const std::string kChannelText = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
// The agent's public key as hex; only a p tag with exactly this text counts as a mention.
const std::string kAgent(64, 'a');
// Every expected log line is rendered under this target, and each CaptureSink is set to it.
const std::string kTarget = "tavrel_acp::filter";

// created_at and pubkey are fixed so only kind, content and tags vary between cases. The kind is
// 16 bits wide, so a rule kind above 65535 can never equal an event's kind.
nostr::Event make_event(std::uint16_t kind, std::string content = "hello",
                        std::vector<nostr::Tag> tags = {}) {
  nostr::Event e;
  e.kind = kind;
  e.content = std::move(content);
  e.tags = std::move(tags);
  e.created_at = 1700000000;
  e.pubkey = nostr::PublicKey(nostr::PublicKey::Bytes{0xbb});
  return e;
}

// The defaults describe a rule named "r" that covers every channel and every kind, needs no
// mention and has no filter. Each case in the tables overrides only what it tests.
struct RuleSpec {
  std::string name = "r";
  ChannelScope channels = ChannelScope::keyword("all");
  std::vector<std::uint32_t> kinds;
  bool require_mention = false;
  std::optional<std::string> filter;
  std::optional<std::string> prompt_tag;
  bool compile = true;  // false: the rule carries only the text
};

SubscriptionRule make_rule(RuleSpec spec) {
  SubscriptionRule rule;
  rule.name = spec.name;
  rule.channels = spec.channels;
  rule.kinds = spec.kinds;
  rule.require_mention = spec.require_mention;
  rule.filter = spec.filter;
  rule.prompt_tag = spec.prompt_tag;
  // A filter that fails to compile leaves compiled_filter empty, like compile = false, so the
  // matcher gets only the text.
  if (spec.filter && spec.compile) {
    auto compiled = compile(*spec.filter);
    if (compiled) rule.compiled_filter = *compiled;
  }
  return rule;
}

std::vector<std::string> rendered(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) out.push_back(log::render(r));
  return out;
}

// A filter function that blocks its worker until the test opens the gate (or 30 s pass, so a
// failing test cannot hang), and counts how often it was entered.
struct Hold {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  // The matcher's tests await on_enter to know that a worker holding an evaluation slot has
  // started.
  runtime::Notify on_enter;  // woken each time a worker enters

  void reset() {
    std::lock_guard lock(mutex);
    open = false;
    entered = 0;
    on_enter = runtime::Notify();  // no wake-up left over from an earlier test
  }
  // The lock is released before notify_all, so woken workers can take the mutex at once.
  void set_open(bool value) {
    {
      std::lock_guard lock(mutex);
      open = value;
    }
    cv.notify_all();
  }
  int entered_count() {
    std::lock_guard lock(mutex);
    return entered;
  }
};
// Global because hold_fn is registered as a plain function pointer and cannot capture a Hold.
Hold g_hold;

// Counts the entry and wakes on_enter before waiting, so an awaiting test knows the slot is held.
// It returns true once the gate opens, and also after 30 s if it never does, since the wait's
// result is ignored.
expected<Value, std::string> hold_fn(std::span<const Value>) {
  std::unique_lock lock(g_hold.mutex);
  ++g_hold.entered;
  g_hold.on_enter.notify_one();
  g_hold.cv.wait_for(lock, 30s, [] { return g_hold.open; });
  return Value::of_bool(true);
}

// The matcher reports this exception as "eval task panicked: boom".
expected<Value, std::string> boom_fn(std::span<const Value>) { throw std::runtime_error("boom"); }

expected<EvalContext, std::string> test_builder(const FilterContext& context) {
  // Content "unbuildable" makes context building fail. The tests use it to check that this failure
  // fails closed, and that a constant filter never builds a context at all.
  if (context.content == "unbuildable") return unexpected(std::string("no context today"));
  auto ctx = build_eval_context(context);
  ctx.set_function("hold", &hold_fn);
  ctx.set_function("boom", &boom_fn);
  return ctx;
}

Evaluator test_evaluator(std::size_t slots, std::chrono::nanoseconds run,
                         std::chrono::nanoseconds start) {
  return Evaluator(slots, run, start, &test_builder);
}

// The blocking thread count is a parameter so one test can leave a single thread and occupy it.
runtime::Runtime::Options small_runtime(std::size_t blocking_threads = 8) {
  runtime::Runtime::Options options;
  options.worker_threads = 2;
  options.blocking_threads = blocking_threads;
  return options;
}

class MatchTest : public ::testing::Test {
 protected:
  void SetUp() override { g_hold.reset(); }
  void TearDown() override { g_hold.set_open(true); }

  std::optional<RuleMatch> match(runtime::Runtime& rt, const Evaluator& evaluator,
                                 const std::vector<SubscriptionRule>& rules,
                                 const nostr::Event& event) {
    return rt.block_on(match_event_on(evaluator, event, rules, kAgent, kChannel));
  }
};

TEST_F(MatchTest, RulesSelectByChannelKindMentionAndFilter) {
  // "true" plus 4093 spaces is 4097 bytes, one past the 4096-byte maximum; longest is exactly 4096
  // bytes.
  const std::string too_long = "true" + std::string(4093, ' ');
  const std::string longest = "true" + std::string(4092, ' ');
  const std::string warn_error =
      " WARN tavrel_acp::filter: filter expression error; failing closed (no match for any "
      "rule) rule=\"r\" rule_index=0 error=";
  struct Case {
    std::string what;
    std::vector<RuleSpec> rules;
    nostr::Event event;
    std::optional<RuleMatch> want;
    std::vector<std::string> logs = {};
  };
  // Channel entries are compared as exact lower-case text, and only the lower-case keyword "all"
  // covers every channel. A mention needs a p tag with a second element equal to kAgent in lower
  // case. Kind 24820 is refused even by a rule with no kind list. The constant-true row uses
  // content "unbuildable" to show its context is never built.
  const std::vector<Case> cases = {
      {"kind 24820 never matches", {{}}, make_event(24820), std::nullopt},
      {"no kinds accept every kind", {{}}, make_event(1), RuleMatch{"r", 0}},
      {"a kind list moves on to the next rule",
       {{.name = "nine", .kinds = {9}}, {.name = "any"}},
       make_event(1),
       RuleMatch{"any", 1}},
      {"a kind above 65535 never matches",
       {{.name = "big", .kinds = {65536 + 9}}, {.name = "nine", .kinds = {9}}},
       make_event(9),
       RuleMatch{"nine", 1}},
      {"an upper-case channel entry never matches",
       {{.channels = ChannelScope::list({"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"})}},
       make_event(9),
       std::nullopt},
      {"a lower-case channel entry matches",
       {{.channels = ChannelScope::list({"x", kChannelText})}},
       make_event(9),
       RuleMatch{"r", 0}},
      {"the keyword All covers nothing",
       {{.channels = ChannelScope::keyword("All")}},
       make_event(9),
       std::nullopt},
      {"a mention in upper case does not count",
       {{.require_mention = true}},
       make_event(9, "hi", {nostr::Tag{"p", std::string(64, 'A')}}),
       std::nullopt},
      {"a one-element p tag does not count",
       {{.require_mention = true}},
       make_event(9, "hi", {nostr::Tag{"p"}}),
       std::nullopt},
      {"a mention of the agent matches",
       {{.require_mention = true}},
       make_event(9, "hi", {nostr::Tag{"e", kAgent}, nostr::Tag{"p", kAgent}}),
       RuleMatch{"r", 0}},
      {"the first accepting rule wins, with its prompt tag",
       {{.name = "a", .prompt_tag = "tag-a"}, {.name = "b"}},
       make_event(9),
       RuleMatch{"tag-a", 0}},
      {"a rule without a prompt tag gives its name",
       {{.name = "a", .kinds = {1}}, {.name = "b"}, {.name = "c"}},
       make_event(9),
       RuleMatch{"b", 1}},
      {"a filter of 4096 bytes is evaluated",
       {{.filter = longest}},
       make_event(9),
       RuleMatch{"r", 0}},
      {"a filter of 4097 bytes fails closed",
       {{.filter = too_long}, {.name = "later"}},
       make_event(9),
       std::nullopt,
       {warn_error + "\"expression too long (4097 bytes, max 4096)\""}},
      {"true with spaces and no compiled form is constant",
       {{.filter = " \u3000true\n", .compile = false}},
       make_event(9, "unbuildable"),
       RuleMatch{"r", 0}},
      {"TRUE is not constant: it is evaluated",
       {{.filter = "TRUE", .compile = false}},
       make_event(9),
       std::nullopt,
       {warn_error + "\"evaluation error: unknown variable 'TRUE'\""}},
      {"a false filter moves on to the next rule",
       {{.name = "f", .filter = "kind == 1"},
        {.name = "g", .filter = "str_starts_with(content, \"he\")"}},
       make_event(9),
       RuleMatch{"g", 1}},
      {"an integer result is an error",
       {{.filter = "str_len(content)"}},
       make_event(9),
       std::nullopt,
       {warn_error + "\"evaluation error: expected a boolean result, got integer\""}},
      {"a call with too few arguments is an error when it runs",
       {{.filter = "str_contains(content)", .compile = false}},
       make_event(9),
       std::nullopt,
       {warn_error + "\"evaluation error: str_contains expects 2 arguments, got 1\""}},
      {"str_len counts bytes",
       {{.filter = "str_len(content) == 6"}},
       make_event(9, "日本"),
       RuleMatch{"r", 0}},
      {"a context that cannot be built is an error",
       {{.filter = "kind == 9"}},
       make_event(9, "unbuildable"),
       std::nullopt,
       {warn_error + "\"evaluation error: no context today\""}},
      {"a worker that throws is an error",
       {{.filter = "boom()"}},
       make_event(9),
       std::nullopt,
       {warn_error + "\"evaluation error: eval task panicked: boom\""}},
  };
  runtime::Runtime rt(small_runtime());
  // One evaluator serves every case. Four free slots at the end show each evaluation returned its
  // slot, including the ones that failed.
  const Evaluator evaluator = test_evaluator(4, 10s, 10s);
  for (const auto& c : cases) {
    std::vector<SubscriptionRule> rules;
    for (const auto& spec : c.rules) rules.push_back(make_rule(spec));
    log::CaptureSink sink(kTarget + "=debug");
    EXPECT_EQ(match(rt, evaluator, rules, c.event), c.want) << c.what;
    EXPECT_EQ(rendered(sink), c.logs) << c.what;
  }
  EXPECT_EQ(evaluator.free_slots(), 4u);
}

TEST_F(MatchTest, ClosedSlotsFailTheEvaluation) {
  runtime::Runtime rt(small_runtime());
  Evaluator evaluator = test_evaluator(2, 10s, 10s);
  evaluator.close();
  std::vector<SubscriptionRule> rules = {make_rule({.filter = "kind == 9"})};
  log::CaptureSink sink(kTarget + "=debug");
  // A closed evaluator fails the evaluation as an expression error with its own message, not as a
  // timeout.
  EXPECT_EQ(match(rt, evaluator, rules, make_event(9)), std::nullopt);
  EXPECT_EQ(rendered(sink),
            std::vector<std::string>{
                " WARN tavrel_acp::filter: filter expression error; failing closed (no match for "
                "any rule) rule=\"r\" rule_index=0 error=\"evaluation error: filter evaluation "
                "slots are closed\""});
}

std::string timed_out_line(std::size_t index, std::uint32_t count, std::string rule = "stuck") {
  return " WARN tavrel_acp::filter: filter expression timed out; failing closed (no match for "
         "any rule) rule=\"" +
         rule + "\" rule_index=" + std::to_string(index) +
         " consecutive_timeouts=" + std::to_string(count);
}

TEST_F(MatchTest, FiveTimeoutsInARowDisableTheRule) {
  // A 20 ms run limit and a gate that stays shut make every evaluation of "stuck" time out.
  const Evaluator evaluator = test_evaluator(8, 20ms, 10s);
  std::vector<SubscriptionRule> rules = {make_rule({.name = "stuck", .filter = "hold()"}),
                                         make_rule({.name = "later"})};
  {
    runtime::Runtime rt(small_runtime());
    log::CaptureSink sink(kTarget + "=debug");
    std::vector<std::string> want;
    // Each timeout adds one to the rule's consecutive count, shown as 1 through 5 in the log.
    for (std::uint32_t i = 1; i <= 5; ++i) {
      EXPECT_EQ(match(rt, evaluator, rules, make_event(9)), std::nullopt);
      want.push_back(timed_out_line(0, i));
    }
    // Disabled: never evaluated again, and the later rule is not consulted either.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(match(rt, evaluator, rules, make_event(9)), std::nullopt);
      want.push_back(
          "ERROR tavrel_acp::filter: filter rule disabled after too many consecutive timeouts; "
          "failing closed (no match for any rule) rule=\"stuck\" rule_index=0 timeouts=5");
    }
    EXPECT_EQ(rendered(sink), want);
    EXPECT_EQ(g_hold.entered_count(), 5);
    // Each timed-out worker still runs past its limit and counts as an overrun until it ends.
    EXPECT_EQ(evaluator.overruns(), 5u);
    // The gate must open before the runtime is destroyed, or joining its blocking threads would
    // wait the full 30 s.
    g_hold.set_open(true);
  }  // the runtime joins its blocking threads: every late worker has ended
  EXPECT_EQ(evaluator.overruns(), 0u);
  EXPECT_EQ(evaluator.free_slots(), 8u);
}

TEST_F(MatchTest, ASuccessAfterFourTimeoutsResetsTheCount) {
  // The two evaluators share the rule, whose consecutive_timeouts counter lives in the rule. The
  // patient evaluator's 30 s limit lets the fifth evaluation finish once the gate opens.
  const Evaluator quick = test_evaluator(8, 20ms, 10s);
  const Evaluator patient = test_evaluator(8, 30s, 10s);
  std::vector<SubscriptionRule> rules = {make_rule({.name = "stuck", .filter = "hold()"})};
  runtime::Runtime rt(small_runtime());
  log::CaptureSink sink(kTarget + "=warn");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(match(rt, quick, rules, make_event(9)), std::nullopt);
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 4u);
  g_hold.set_open(true);
  EXPECT_EQ(match(rt, patient, rules, make_event(9)), (RuleMatch{"stuck", 0}));
  // One success resets the count to 0, so the next timeout is logged as consecutive timeout 1
  // rather than 5.
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 0u);
  g_hold.set_open(false);
  EXPECT_EQ(match(rt, quick, rules, make_event(9)), std::nullopt);
  EXPECT_EQ(rendered(sink).back(), timed_out_line(0, 1));
  g_hold.set_open(true);
}

TEST_F(MatchTest, FourStuckSlotsFailTheNextEvaluationAtOnce) {
  // The start limit is far beyond the test's own time limit: only failing at once passes.
  const Evaluator evaluator = test_evaluator(4, 20ms, 1h);
  std::vector<SubscriptionRule> stuck = {make_rule({.name = "stuck", .filter = "hold()"})};
  std::vector<SubscriptionRule> other = {make_rule({.name = "other", .filter = "kind == 9"})};
  runtime::Runtime rt(small_runtime());
  log::CaptureSink sink(kTarget + "=debug");
  // Each of the four timed-out workers keeps its slot while it stays blocked, so all four slots
  // end up held.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(match(rt, evaluator, stuck, make_event(9)), std::nullopt);
  EXPECT_EQ(evaluator.overruns(), 4u);
  EXPECT_EQ(evaluator.free_slots(), 0u);
  sink.clear();
  // With no free slot the fifth evaluation fails at once. It is logged as a start failure, and the
  // rule's timeout count stays at 0.
  EXPECT_EQ(match(rt, evaluator, other, make_event(9)), std::nullopt);
  EXPECT_EQ(rendered(sink),
            std::vector<std::string>{
                " WARN tavrel_acp::filter: filter evaluation could not start in time (the machine "
                "is busy, or every evaluation slot is held by an evaluation that ran past its "
                "limit); failing closed for this event without counting it against the rule "
                "rule=\"other\" rule_index=0"});
  EXPECT_EQ(other[0].consecutive_timeouts->load(), 0u);
  // The fifth evaluation never reached a worker; only the four stuck ones entered hold().
  EXPECT_EQ(g_hold.entered_count(), 4);
  g_hold.set_open(true);
}

TEST_F(MatchTest, ALateWorkerFreesItsSlot) {
  const Evaluator evaluator = test_evaluator(1, 20ms, 10s);
  std::vector<SubscriptionRule> rules = {make_rule({.name = "stuck", .filter = "hold()"})};
  {
    runtime::Runtime rt(small_runtime());
    // After the timeout the late worker still holds the only slot until it ends.
    EXPECT_EQ(match(rt, evaluator, rules, make_event(9)), std::nullopt);
    EXPECT_EQ(evaluator.overruns(), 1u);
    EXPECT_EQ(evaluator.free_slots(), 0u);
    g_hold.set_open(true);
  }  // the runtime joins its blocking threads: the late worker has ended
  EXPECT_EQ(evaluator.overruns(), 0u);
  EXPECT_EQ(evaluator.free_slots(), 1u);
  runtime::Runtime rt(small_runtime());
  // On a fresh runtime the gate is still open, so hold() returns at once and the rule matches with
  // its timeout count at 0.
  EXPECT_EQ(match(rt, evaluator, rules, make_event(9)), (RuleMatch{"stuck", 0}));
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 0u);
}

TEST_F(MatchTest, NoFreeSlotOrThreadWithinTheStartLimitCannotStart) {
  const std::string could_not_start =
      " WARN tavrel_acp::filter: filter evaluation could not start in time (the machine is busy, "
      "or every evaluation slot is held by an evaluation that ran past its limit); failing "
      "closed for this event without counting it against the rule rule=\"r\" rule_index=0";
  std::vector<SubscriptionRule> stuck = {make_rule({.name = "r", .filter = "hold()"})};
  std::vector<SubscriptionRule> quick = {make_rule({.name = "r", .filter = "kind == 9"})};
  const nostr::Event nine = make_event(9);
  {
    // The one slot is held by an evaluation that is still within its run limit.
    const Evaluator evaluator = test_evaluator(1, 1h, 50ms);
    runtime::Runtime rt(small_runtime());
    auto first = rt.block_on([&]() -> runtime::awaitable<std::optional<RuleMatch>> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The holder runs concurrently so this coroutine can attempt a second match while the only
      // slot is taken.
      auto holder =
          runtime::spawn(ex, match_event_on(evaluator, make_event(9), stuck, kAgent, kChannel));
      co_await g_hold.on_enter.notified();  // the holder's worker has its slot
      log::CaptureSink sink(kTarget + "=debug");
      auto quick_match = match_event_on(evaluator, nine, quick, kAgent, kChannel);
      // The holder is within its one-hour run limit, so the slot stays taken. The second match
      // gives up after the 50 ms start limit.
      EXPECT_EQ(co_await std::move(quick_match), std::nullopt);
      EXPECT_EQ(rendered(sink), std::vector<std::string>{could_not_start});
      g_hold.set_open(true);
      auto outcome = co_await holder.join();
      // Opening the gate lets the holder finish; its match is returned and checked for rule "r".
      co_return outcome.value ? *outcome.value : std::nullopt;
    }());
    EXPECT_EQ(first, (RuleMatch{"r", 0}));
  }
  // Clears the entry count and any leftover wake-up before the second scenario.
  g_hold.reset();
  {
    // A slot is free but the only blocking thread is busy: the worker never starts in time,
    // and when it finally runs it finds nobody waiting and evaluates nothing.
    const Evaluator evaluator = test_evaluator(1, 1h, 50ms);
    {
      runtime::Runtime rt(small_runtime(1));
      rt.block_on([&]() -> runtime::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto occupy = [] { (void)hold_fn({}); };
        // Occupies the only blocking thread with hold_fn, so an evaluation can take its free slot
        // but finds no thread to run on.
        auto busy = runtime::spawn(ex, runtime::spawn_blocking(std::move(occupy)));
        co_await g_hold.on_enter.notified();  // the only blocking thread is taken
        log::CaptureSink sink(kTarget + "=debug");
        auto stuck_match = match_event_on(evaluator, nine, stuck, kAgent, kChannel);
        EXPECT_EQ(co_await std::move(stuck_match), std::nullopt);
        EXPECT_EQ(rendered(sink), std::vector<std::string>{could_not_start});
        g_hold.set_open(true);
        co_await busy.join();
      }());
    }
    // Only the occupier entered hold(). The evaluation's worker ran after its caller had given up,
    // found nobody waiting, and returned its slot without evaluating or counting an overrun.
    EXPECT_EQ(g_hold.entered_count(), 1);  // the occupier only
    EXPECT_EQ(evaluator.free_slots(), 1u);
    EXPECT_EQ(evaluator.overruns(), 0u);
  }
}

}  // namespace
}  // namespace tavrel::filter

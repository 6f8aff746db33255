/*
 * Tests how Frame::to_content keeps the serialized frame within 8192 bytes. Content at or under
 * the limit equals the plain compact dump from frame_json. Above it, the oldest recent steps go
 * first, one at a time. After that, texts are shortened to 96, then 48, then 24 characters ending
 * in an ellipsis, and lists are cut and finally emptied or left out. Scope ids are never
 * shortened, so padding scope.ticket_id sets an exact unfitted size. Content that still cannot fit
 * is returned over long.
 */
#include "run_progress/frame_fitting.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "run_progress/frame_json.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;

// Fills every always-written envelope member so frame_json produces a complete document. The
// 64-character agent id adds fixed bulk that no stage reduces.
Frame base_frame() {
  Frame f;
  f.event.event_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  f.event.run_id = "run-1";
  f.event.type = EventType::Step;
  f.event.state = RunState::Working;
  f.event.actor = {ActorKind::Runtime, "tavrel-acp"};
  f.event.agent = {std::string(64, 'a'), "Ada", AgentRuntime::TavrelHosted, std::nullopt};
  f.snapshot.run_id = "run-1";
  f.snapshot.state = RunState::Working;
  f.snapshot.title = "Fix the build";
  return f;
}

// Reference output with no fitting, for comparison with to_content.
std::string unfitted(const Frame& f) { return base::dump_compact(frame_json(f)); }

// Distinct labels show which recent steps survived.
RecentStep recent(int n) {
  RecentStep r;
  r.label = "Step number " + std::to_string(n);
  r.kind = StepKind::Run;
  return r;
}

// Pads a never-shortened text (a scope id) so that the unfitted content is `bytes` long.
Frame frame_of_size(Frame f, std::size_t bytes) {
  // Measures with an empty id so that the pad length is target minus that size. Each 't' adds
  // exactly one byte because it needs no JSON escaping. Callers must ask for at least the unpadded
  // size, or the subtraction wraps.
  f.event.scope.ticket_id = "";
  const std::size_t now = unfitted(f).size();
  f.event.scope.ticket_id = std::string(bytes - now, 't');
  // Confirms the pad landed exactly on the requested size.
  EXPECT_EQ(unfitted(f).size(), bytes);
  return f;
}

TEST(FrameFittingTest, ContentAtTheLimitIsWrittenAsIs) {
  // 8192 is the limit, so all three sizes come back byte for byte.
  for (std::size_t bytes : {std::size_t{2000}, std::size_t{8191}, std::size_t{8192}}) {
    Frame f = base_frame();
    f.snapshot.recent = {recent(1)};
    f = frame_of_size(f, bytes);
    EXPECT_EQ(f.to_content(), unfitted(f)) << bytes;
  }
  // One byte over: the oldest recent step goes, nothing else.
  Frame f = base_frame();
  // Two steps, so dropping one shows which end goes.
  f.snapshot.recent = {recent(1), recent(2)};
  f = frame_of_size(f, 8193);
  Frame expected = f;
  // The oldest step is the first element.
  expected.snapshot.recent.erase(expected.snapshot.recent.begin());
  EXPECT_EQ(f.to_content(), unfitted(expected));
}

TEST(FrameFittingTest, OldestRecentStepsGoFirstOneAtATime) {
  Frame f = base_frame();
  f.snapshot.plan = {{"p1", std::string(200, 'x'), PlanItemState::InProgress}};
  for (int i = 1; i <= 5; ++i) f.snapshot.recent.push_back(recent(i));
  // With 300 bytes over and about 90 bytes per step, dropping three saves about 270, which is not
  // enough, so a fourth goes. The 200-character plan title survives because no text stage is
  // reached.
  f = frame_of_size(f, 8192 + 300);
  const json content = json::parse(f.to_content());
  EXPECT_LE(f.to_content().size(), 8192u);
  // Each recent step is about 90 bytes: four go, the newest stays; the title is untouched.
  ASSERT_EQ(content["snapshot"]["recent"].size(), 1u);
  EXPECT_EQ(content["snapshot"]["recent"][0]["label"], "Step number 5");
  EXPECT_EQ(content["snapshot"]["plan"][0]["title"], std::string(200, 'x'));
  // to_content fits a copy, so the frame keeps all five steps.
  EXPECT_EQ(f.snapshot.recent.size(), 5u);  // the caller's frame is unchanged
}

TEST(FrameFittingTest, TextsAreShortenedLevelByLevel) {
  struct Case {
    std::size_t over;  // bytes beyond the limit before shortening
    std::size_t title_chars;
  };
  // Shortening one 200-character title to 96 saves 102 bytes (the ellipsis is 3 bytes), to 48
  // another 48.
  const Case cases[] = {{50, 96}, {150, 48}, {170, 24}};
  for (const auto& c : cases) {
    Frame f = base_frame();
    f.snapshot.plan = {{"p1", std::string(200, 'x'), PlanItemState::Next}};
    f = frame_of_size(f, 8192 + c.over);
    const std::string content = f.to_content();
    EXPECT_LE(content.size(), 8192u) << c.over;
    const std::string title = json::parse(content)["snapshot"]["plan"][0]["title"];
    // The counts include the ellipsis: 95 'x' plus one ellipsis at the first level.
    EXPECT_EQ(title, std::string(c.title_chars - 1, 'x') + "\u2026") << c.over;
  }
}

TEST(FrameFittingTest, ShorteningNeverCutsACharacter) {
  Frame f = base_frame();
  f.snapshot.title = "";
  // 400 characters of 2-byte and 4-byte UTF-8, so a byte cut would split a sequence.
  for (int i = 0; i < 200; ++i) f.snapshot.title += "\u00e9\U0001F600";
  // 7000 unshrinkable bytes force the title down to the first text level.
  f.event.scope.ticket_id = std::string(7000, 't');
  const std::string content = f.to_content();
  ASSERT_TRUE(base::is_valid_utf8(content));
  const std::string title = json::parse(content)["snapshot"]["title"];
  // Exactly 96 code points shows that shortening counts characters, not bytes, and stays on
  // sequence boundaries.
  EXPECT_EQ(base::utf8_char_count(title), 96u);
  EXPECT_TRUE(title.ends_with("\u2026"));
}

TEST(FrameFittingTest, ListsAreCutAndEmptyOnesLeftOut) {
  Frame f = base_frame();
  const std::string long_url = "https://example.com/" + std::string(230, 'u');
  Outcome outcome;
  outcome.status = OutcomeStatus::Completed;
  outcome.summary = "Done.";
  // Three links with URLs of about 250 bytes make the list, not the texts, the thing to cut.
  outcome.links = std::vector<Link>(3, Link{LinkKind::Pr, long_url, std::nullopt});
  outcome.checks = std::vector<std::string>(5, "check");
  f.snapshot.outcome = outcome;
  for (int i = 0; i < 20; ++i) {
    f.snapshot.plan.push_back({"p" + std::to_string(i), "item", PlanItemState::Next});
  }
  f.event.plan = f.snapshot.plan;

  // Level 3 suffices: 12 plan items, 2 links (URLs intact), 3 checks.
  Frame at3 = frame_of_size(f, 8192 + 200);
  json content = json::parse(at3.to_content());
  EXPECT_EQ(content["snapshot"]["plan"].size(), 12u);
  EXPECT_EQ(content["event"]["plan"].size(), 12u);
  EXPECT_EQ(content["snapshot"]["outcome"]["links"].size(), 2u);
  EXPECT_EQ(content["snapshot"]["outcome"]["links"][0]["url"], long_url);
  EXPECT_EQ(content["snapshot"]["outcome"]["checks"].size(), 3u);

  // Level 5: no plan items (still written), no links or checks (left out). The frame is padded
  // so that only the fully reduced form fits.
  Frame stripped = f;
  stripped.snapshot.plan.clear();
  stripped.event.plan->clear();
  stripped.snapshot.outcome->links.reset();
  stripped.snapshot.outcome->checks.reset();
  // The stripped frame is sized to 5 bytes under the limit. Copying only its scope into the full
  // frame gives content that fits only once every list is reduced.
  stripped = frame_of_size(stripped, 8192 - 5);
  Frame at5 = f;
  at5.event.scope = stripped.event.scope;
  content = json::parse(at5.to_content());
  // Plans are always written, so they stay as empty arrays, while absent links and checks
  // disappear from the object.
  EXPECT_EQ(content["snapshot"]["plan"], json::array());
  EXPECT_EQ(content["event"]["plan"], json::array());
  EXPECT_FALSE(content["snapshot"]["outcome"].contains("links"));
  EXPECT_FALSE(content["snapshot"]["outcome"].contains("checks"));
}

TEST(FrameFittingTest, UnshrinkablePartsComeBackOverLong) {
  Frame f = base_frame();
  // The 9000-byte id alone exceeds the limit. Every stage still runs (the plan is emptied), and
  // the over-long result is returned rather than refused.
  f.event.scope.ticket_id = std::string(9000, 't');
  f.snapshot.plan = {{"p1", "item", PlanItemState::Next}};
  const std::string content = f.to_content();
  EXPECT_GT(content.size(), 8192u);
  EXPECT_EQ(json::parse(content)["snapshot"]["plan"], json::array());
}

}  // namespace
}  // namespace tavrel::run_progress

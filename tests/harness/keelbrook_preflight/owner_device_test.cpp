// The owner-device question against a scripted broker: the request it sends and how each answer
// reads.
#include "keelbrook_preflight/owner_device.hpp"

#include <gtest/gtest.h>

#include "keelbrook_preflight/host_task.hpp"
#include "keelbrook_protocol/fake_broker.hpp"

namespace tavrel::keelbrook_preflight {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;

const base::Uuid kDeviceGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
// Owner and sender keys are 64 characters each and differ, so the params check can tell which
// value went into which member.
const std::string kOwner(64, 'a');
const std::string kSender(64, 'b');

// Serves one scripted broker answer on a fresh socket and asks with a grant for it; the request
// the broker received goes to `received`, the grant to `grant_out` when given.
template <class Ask>
expected<bool, std::string> ask_once(const test::BrokerScript& script, std::string* received,
                                     std::shared_ptr<const pool::KeelbrookProcessGrant>* grant_out,
                                     Ask ask) {
  // Each call gets its own directory, socket and context, so cases share no server or grant.
  test::BrokerDir dir;
  asio::io_context ctx;
  auto grant = std::make_shared<const pool::KeelbrookProcessGrant>(
      pool::KeelbrookProcessGrant::make(dir.socket(), kDeviceGrantId,
                                        base::SecretBytes(std::size_t{32}))
          .value());
  // Hands out the grant so the caller can recompute the scoped token the request should carry.
  if (grant_out != nullptr) *grant_out = grant;
  // Serves a single connection and stores the one request it reads into `received`.
  test::serve_once(ctx, dir.socket(), script, received);
  return test::run(ctx, ask(grant));
}

TEST(OwnerDevice, RequestAndAnswers) {
  struct Case {
    const char* what;
    test::BrokerScript script;
    std::optional<bool> same;  // none: a failure
    std::string error;
  };
  const std::string ok = R"("ok":true,"code":"","message":"")";
  // sameAccount must be a JSON boolean inside a data object. Extra members such as "x" are
  // ignored, while the string "true", missing data or an array all give the same invalid-answer
  // error.
  const Case cases[] = {
      {"same account", test::echo_answer(ok + R"(,"data":{"sameAccount":true})"), true, ""},
      {"another account", test::echo_answer(ok + R"(,"data":{"sameAccount":false,"x":1})"), false,
       ""},
      {"text true", test::echo_answer(ok + R"(,"data":{"sameAccount":"true"})"), std::nullopt,
       "the broker returned an invalid owner device answer"},
      {"no data", test::echo_answer(ok), std::nullopt,
       "the broker returned an invalid owner device answer"},
      {"data not an object", test::echo_answer(ok + R"(,"data":[true])"), std::nullopt,
       "the broker returned an invalid owner device answer"},
      {"refused", test::echo_answer(R"("ok":false,"code":"grant_revoked","message":"gone")"),
       std::nullopt, "grant_revoked: gone"},
      {"silent", [](const std::string&) { return std::optional<std::string>(); }, std::nullopt,
       "the local broker timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string received;
    std::shared_ptr<const pool::KeelbrookProcessGrant> grant;
    auto answer = ask_once(c.script, &received, &grant, [](auto g) {
      return owner_device(std::move(g), kOwner, kSender, 200ms);
    });
    if (c.same) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *c.same);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
    const json request = json::parse(received);
    EXPECT_EQ(request["action"], "owner_device");
    // The owner-device question is not tied to a channel: its token is scoped to no channel and no
    // type, and both members are sent as null.
    EXPECT_EQ(request["auth"],
              (json{{"kind", "scoped_grant"},
                    {"grant_id", kDeviceGrantId.to_string()},
                    {"token", grant->scoped_token(std::nullopt, std::nullopt).expose()},
                    {"channel_id", nullptr},
                    {"channel_type", nullptr}}));
    EXPECT_EQ(request["params"], (json{{"owner", kOwner}, {"pubkey", kSender}}));
  }
}

TEST(HostTask, RequestAndAnswers) {
  struct Case {
    const char* what;
    test::BrokerScript script;
    std::optional<bool> host;  // none: a failure
    std::string error;
  };
  const std::string ok = R"("ok":true,"code":"","message":"")";
  // hostTask must be a JSON boolean; the number 1 is rejected rather than read as true.
  const Case cases[] = {
      {"a host task", test::echo_answer(ok + R"(,"data":{"hostTask":true})"), true, ""},
      {"not one", test::echo_answer(ok + R"(,"data":{"hostTask":false})"), false, ""},
      {"number", test::echo_answer(ok + R"(,"data":{"hostTask":1})"), std::nullopt,
       "the broker returned an invalid host task answer"},
      {"refused", test::echo_answer(R"("ok":false,"code":"denied","message":"no")"), std::nullopt,
       "denied: no"},
  };
  const std::string event_id(64, 'e');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string received;
    auto answer = ask_once(c.script, &received, nullptr,
                           [&](auto g) { return host_task(std::move(g), event_id, 200ms); });
    if (c.host) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *c.host);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
    const json request = json::parse(received);
    EXPECT_EQ(request["action"], "host_task");
    // The event id is sent under the key "eventId" and is the only parameter.
    EXPECT_EQ(request["params"], (json{{"eventId", event_id}}));
    EXPECT_TRUE(request["auth"]["channel_id"].is_null());
  }
}

}  // namespace
}  // namespace tavrel::keelbrook_preflight

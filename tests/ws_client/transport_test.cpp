// Address interleaving, URL reading and the Happy Eyeballs race with a scripted connector.
#include "ws_client/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/time.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/kit_fixture.hpp"
#include "ws_client/url.hpp"

namespace tavrel::ws_client {
namespace {

using namespace std::chrono_literals;
using transport::Endpoint;
using runtime::owned;

// Port defaults to 1. The Happy Eyeballs tests below use the port as each address's name in the
// script, so their addresses differ by port even when the IP is the same.
Endpoint v4(const char* text, std::uint16_t port = 1) {
  return Endpoint(boost::asio::ip::make_address_v4(text), port);
}
Endpoint v6(const char* text, std::uint16_t port = 1) {
  return Endpoint(boost::asio::ip::make_address_v6(text), port);
}

TEST(InterleaveFamilies, AlternatesFamiliesStartingWithTheFirstAddress) {
  struct Case {
    std::vector<Endpoint> in;
    std::vector<Endpoint> out;
  };
  const Endpoint a4 = v4("192.0.2.1"), b4 = v4("192.0.2.2"), c4 = v4("192.0.2.3");
  const Endpoint a6 = v6("2001:db8::1"), b6 = v6("2001:db8::2"), c6 = v6("2001:db8::3");
  // Each case reads as one alternation from the first address's family, taking the next unused
  // address of each family in input order until one family runs out. For example, {a6, b6, a4, b4,
  // c4} gives a6, a4, b6, b4, then the leftover c4. A single-family list comes back unchanged.
  const Case cases[] = {
      {{}, {}},
      {{a4, b4, a6}, {a4, a6, b4}},
      {{a6, b6, a4, b4, c4}, {a6, a4, b6, b4, c4}},
      {{a4, b4, c4}, {a4, b4, c4}},
      {{b6, a6}, {b6, a6}},
      {{a4, a6, b6, c6}, {a4, a6, b6, c6}},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::interleave_families(c.in), c.out);
}

TEST(ParseWsUrl, PortsHostsAndTargets) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
  };
  // The default port is 443 for wss and 80 for ws, and an empty port after the colon also takes
  // the default. host_header carries the port only when the URL states one, and it keeps IPv6
  // brackets that host drops. The target keeps the query but drops the fragment, and an empty path
  // becomes "/". User info is dropped, and the host keeps its letter case while the scheme is
  // matched case-insensitively.
  const Case cases[] = {
      {"wss://relay.example", true, "relay.example", 443, "relay.example", "/"},
      {"ws://relay.example", false, "relay.example", 80, "relay.example", "/"},
      {"wss://relay.example:8443/path?q=1#frag", true, "relay.example", 8443,
       "relay.example:8443", "/path?q=1"},
      {"ws://[::1]", false, "::1", 80, "[::1]", "/"},
      {"ws://[::1]:7000?x", false, "::1", 7000, "[::1]:7000", "/?x"},
      {"WSS://Relay.Example", true, "Relay.Example", 443, "Relay.Example", "/"},
      {"ws://user:pw@127.0.0.1:9/", false, "127.0.0.1", 9, "127.0.0.1:9", "/"},
      {"ws://host:/", false, "host", 80, "host", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_ws_url(c.url);
    // On a parse failure this prints the error text and ends the test, so later cases are not
    // checked.
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->request_target, c.target);
  }
}

TEST(ParseWsUrl, RefusesUrlsThatCannotCarryAWebsocket) {
  struct Case {
    const char* url;
    const char* text;
  };
  // Every refusal is expected as ErrorKind::kUrl, and its text carries the "URL error: " prefix
  // ahead of the reason.
  const Case cases[] = {
      {"http://relay.example", "URL error: unsupported URL scheme"},
      {"https://relay.example", "URL error: unsupported URL scheme"},
      {"https://relay.example:443", "URL error: unsupported URL scheme"},
      {"ws:///path", "URL error: no host name in the URL"},
      {"ws:relay.example", "URL error: no host name in the URL"},
      {"wss://:443", "URL error: no host name in the URL"},
      {"ws://relay.example:99999", "URL error: invalid port number"},
      {"ws://relay.example:8x", "URL error: invalid port number"},
      {"ws://[::1", "URL error: invalid IPv6 literal"},
      {"relay.example", "URL error: not an absolute URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_ws_url(c.url);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), ErrorKind::kUrl);
    EXPECT_EQ(t.error().text(), c.text);
  }
}

class TransportTest : public ::testing::Test {
 protected:
  // Each test gets a fresh runtime from the fixture helper, and block_on runs the test's coroutine
  // to completion on it.
  runtime::Runtime rt{runtime::test::small_runtime()};
};

// A URL error comes before any lookup: these hosts would fail to resolve, yet the error is the
// URL's.
TEST_F(TransportTest, UrlErrorsComeBeforeAnyLookup) {
  rt.block_on(owned([&]() -> awaitable<void> {
    for (const char* url : {"http://host.invalid", "https://host.invalid", "ftp://host.invalid:21",
                            "ws:///nothing"}) {
      auto result = co_await transport::connect_async(url);
      CO_ASSERT(!result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::kUrl) << url;
      // No resolution error shows the scheme or host check failed before any name lookup was
      // tried.
      EXPECT_FALSE(result.error().is_name_resolution()) << url;
    }
  }));
}

// --- Happy Eyeballs with a scripted connector -------------------------------------------------

// What the fake connection attempt to one address (named by its port) does.
struct Step {
  // How long the attempt waits before finishing. It is ignored when forever is set.
  std::chrono::milliseconds delay{0};
  // After the wait, the attempt yields its port on success or a connection_refused I/O error
  // otherwise.
  bool succeeds = false;
  bool forever = false;  // never finishes on its own
};

// Shared by the test body and every fake attempt. steps is filled before the race and only read
// afterwards. started is appended under mutex because attempts may run on runtime threads.
// abandoned is bumped atomically from AbandonGuard.
struct Script {
  std::map<std::uint16_t, Step> steps;
  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, runtime::Clock::time_point>> started;
  std::atomic<int> abandoned{0};

  // Gives the first recorded start for that port. If none was recorded, it logs a non-fatal
  // failure and returns a default time_point, so the caller's timing check fails instead of
  // crashing.
  runtime::Clock::time_point start_of(std::uint16_t port) {
    std::lock_guard lock(mutex);
    for (auto& [p, t] : started) {
      if (p == port) return t;
    }
    ADD_FAILURE() << "no attempt on port " << port;
    return {};
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex);
    return started.size();
  }
};

// Its destructor runs when the attempt's coroutine frame is destroyed. If that happens while the
// attempt is still sleeping, done is false, so an attempt cancelled by the race is counted as
// abandoned.
struct AbandonGuard {
  Script* script;
  bool done = false;
  ~AbandonGuard() {
    if (!done) ++script->abandoned;
  }
};

awaitable<expected<int, Error>> fake_connect(std::shared_ptr<Script> script, Endpoint address) {
  const auto port = address.port();
  {
    std::lock_guard lock(script->mutex);
    script->started.emplace_back(port, runtime::Clock::now());
  }
  // at() throws for a port the test did not script. The map is read without the mutex because it
  // no longer changes once the race starts.
  const Step step = script->steps.at(port);
  AbandonGuard guard{script.get()};
  // An hour outlasts any test, so a forever step ends only when the race cancels it.
  co_await runtime::sleep(step.forever ? std::chrono::hours(1) : step.delay);
  guard.done = true;
  if (step.succeeds) co_return static_cast<int>(port);
  co_return unexpected(Error::io(std::make_error_code(std::errc::connection_refused),
                                 "refused " + std::to_string(port)));
}

// Binds the script as the first argument, leaving a callable that takes only the Endpoint. The
// shared_ptr keeps the Script alive in any attempt frame that still holds it.
transport::Connector<int> connector_for(std::shared_ptr<Script> script) {
  return std::bind_front(&fake_connect, std::move(script));
}

TEST_F(TransportTest, NextAttemptStartsAfterTheStaggerWhileTheFirstIsPending) {
  auto script = std::make_shared<Script>();
  // Port 1 never finishes on its own and port 2 succeeds at once. Port 2 can therefore start only
  // through the stagger timer, not because port 1 failed.
  script->steps = {{1, {.forever = true}}, {2, {.succeeds = true}}};
  // Measured from before the race: an attempt's own start may lag its spawn on a busy machine,
  // and the stagger counts from the spawn.
  const auto race_start = runtime::Clock::now();
  rt.block_on(owned([&]() -> awaitable<void> {
    std::vector<Endpoint> addresses = {v6("::1", 1), v4("127.0.0.1", 2)};
    auto result = co_await transport::happy_eyeballs<int>(addresses, connector_for(script));
    CO_ASSERT(result.has_value());
    EXPECT_EQ(*result, 2);
  }));
  EXPECT_GE(script->start_of(2) - race_start, transport::kAttemptStagger);
  // The pending first attempt was abandoned before the race returned.
  EXPECT_EQ(script->abandoned.load(), 1);
}

TEST_F(TransportTest, AFailedAttemptStartsTheNextAtOnce) {
  auto script = std::make_shared<Script>();
  // Trace: port 1 is refused immediately, so port 2 starts without waiting. Port 2 then stays
  // pending, so port 3 waits out the stagger and wins, and port 2 is abandoned.
  script->steps = {{1, {}}, {2, {.forever = true}}, {3, {.succeeds = true}}};
  rt.block_on(owned([&]() -> awaitable<void> {
    std::vector<Endpoint> addresses = {v4("127.0.0.1", 1), v4("127.0.0.1", 2),
                                       v4("127.0.0.1", 3)};
    auto result = co_await transport::happy_eyeballs<int>(addresses, connector_for(script));
    CO_ASSERT(result.has_value());
    EXPECT_EQ(*result, 3);
  }));
  // Address 2 did not wait for the stagger after address 1 was refused; address 3 did wait for
  // it, since address 2 was still pending. (Address 3 is measured from address 1's start, which
  // comes before address 2's spawn: an attempt's own start may lag its spawn on a busy machine.)
  EXPECT_LT(script->start_of(2) - script->start_of(1), transport::kAttemptStagger);
  EXPECT_GE(script->start_of(3) - script->start_of(1), transport::kAttemptStagger);
}

// The reported error belongs to the attempt that failed last, not the first one started or the
// first one refused.
TEST_F(TransportTest, EveryAttemptFailingGivesTheErrorOfTheOneThatFailedLast) {
  auto script = std::make_shared<Script>();
  // Address 1 fails last (at 400 ms), after address 2 (started at 250 ms, refused at once).
  script->steps = {{1, {.delay = 400ms}}, {2, {}}};
  rt.block_on(owned([&]() -> awaitable<void> {
    std::vector<Endpoint> addresses = {v4("127.0.0.1", 1), v6("::1", 2)};
    auto result = co_await transport::happy_eyeballs<int>(addresses, connector_for(script));
    CO_ASSERT(!result.has_value());
    // Error::io text reads as "I/O error: " followed by the message the connector gave.
    EXPECT_EQ(result.error().text(), "I/O error: refused 1");
  }));
  // Both addresses were tried exactly once, with no retries.
  EXPECT_EQ(script->attempts(), 2u);
}

// An empty address list fails with an I/O error carrying invalid_argument, and the connector is
// never invoked.
TEST_F(TransportTest, NoAddressGivesCouldNotResolve) {
  auto script = std::make_shared<Script>();
  rt.block_on(owned([&]() -> awaitable<void> {
    std::vector<Endpoint> none;
    auto result = co_await transport::happy_eyeballs<int>(none, connector_for(script));
    CO_ASSERT(!result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(result.error().io_code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(result.error().text(), "I/O error: could not resolve to any address");
  }));
  EXPECT_EQ(script->attempts(), 0u);
}

}  // namespace
}  // namespace tavrel::ws_client

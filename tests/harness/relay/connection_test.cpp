// The pure parts of connecting: the event-buffer setting, the NIP-42 authentication event and
// the retry rule of the first connection.
#include "relay/connection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "relay/wire.hpp"

namespace tavrel::relay {
namespace {

// Only digits with at most one leading '+' are accepted. Spaces, '-', "++", an empty value, a lone
// '+', non-ASCII bytes and anything above 18446744073709551615 fall back to 256. "0" and "+0" are
// raised to 1, and leading zeros are allowed ("007" gives 7).
TEST(EventChannelCapacity, ReadsAnUnsignedNumberOrFallsBackTo256) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 256},
      {"abc", 256},
      {" 5", 256},
      {"-1", 256},
      {"5 ", 256},
      {"18446744073709551616", 256},
      {"", 256},
      {"+", 256},
      {"++5", 256},
      {"\xff", 256},
      {"0", 1},
      {"+0", 1},
      {"+5", 5},
      {"007", 7},
      {"1024", 1024},
      {"18446744073709551615", 18446744073709551615u},
  };
  // An unset value is printed as "unset" in the failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_event_channel_capacity(c.value), c.expected)
        << (c.value ? std::string(*c.value) : "unset");
  }
}

TEST(EventChannelCapacity, ReadsTheEnvironment) {
  // Saves the variable so the test can put it back afterwards. setenv and unsetenv are POSIX
  // calls.
  const char* saved = std::getenv("TAVREL_ACP_EVENT_BUFFER");
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TAVREL_ACP_EVENT_BUFFER", "0", 1);
  // "0" read from the environment gives 1, as in the parser, and an unset variable gives 256.
  EXPECT_EQ(event_channel_capacity(), 1u);
  ::unsetenv("TAVREL_ACP_EVENT_BUFFER");
  EXPECT_EQ(event_channel_capacity(), 256u);
  // The variable is restored only if it was set before; otherwise it stays unset.
  if (restore) ::setenv("TAVREL_ACP_EVENT_BUFFER", restore->c_str(), 1);
}

TEST(AuthEvent, TagOrderWithAndWithoutAnAttestationTag) {
  const nostr::Keys keys = nostr::Keys::generate();
  const std::string url = "wss://relay.example.com";

  // Without an attestation the tags are challenge then relay, the content is empty, and both the
  // id and the signature are valid.
  auto plain = build_auth_event("chal-1", url, std::nullopt, keys);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->kind, 22242);
  EXPECT_EQ(plain->content, "");
  EXPECT_EQ(plain->pubkey, keys.public_key());
  EXPECT_EQ(plain->tags, (std::vector<nostr::Tag>{{"challenge", "chal-1"}, {"relay", url}}));
  EXPECT_TRUE(nostr::has_valid_id(*plain));
  EXPECT_TRUE(nostr::has_valid_signature(*plain));
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // created_at is the current time in seconds, with up to 5 s allowed between building and
  // checking.
  EXPECT_LE(now - plain->created_at, 5u);

  // The attestation tag is appended last, exactly as given (even odd-looking values).
  const nostr::Tag attestation{"auth", std::string(64, 'a'), "kind=1&created_at<2000000000",
                               std::string(128, 'b')};
  // The URL with a trailing slash is kept exactly as given, and the tag order changes to relay,
  // challenge, attestation.
  auto attested = build_auth_event("chal-2", url + "/", attestation, keys);
  ASSERT_TRUE(attested) << attested.error().to_string();
  EXPECT_EQ(attested->tags,
            (std::vector<nostr::Tag>{{"relay", url + "/"}, {"challenge", "chal-2"}, attestation}));
  EXPECT_TRUE(nostr::has_valid_signature(*attested));
}

TEST(AuthEvent, RefusesRelayUrlsThatAreNoWebsocketUrls) {
  const nostr::Keys keys = nostr::Keys::generate();
  // Rejected here are a non-websocket scheme, a wss URL found only in the query, a missing scheme,
  // a missing host and an empty string. Each gives an Http-kind error with the "invalid relay URL:
  // " prefix.
  for (const char* url : {"https://relay.example.com", "wss://a.example.com/x?u=wss://b.example",
                          "relay.example.com", "wss://", ""}) {
    auto event = build_auth_event("c", url, std::nullopt, keys);
    ASSERT_FALSE(event) << url;
    EXPECT_EQ(event.error().kind(), RelayError::Kind::Http) << url;
    EXPECT_TRUE(event.error().to_string().starts_with("HTTP error: invalid relay URL: ")) << url;
  }
}

TEST(TerminalConnectError, EveryVariantAndWebsocketFailure) {
  using ws_client::Error;
  using ws_client::ProtocolFailure;
  using ws_client::TlsFailure;
  // Helpers that build ws_client errors; "x" is only a detail text.
  const auto io = [](std::errc code) { return Error::io(std::make_error_code(code), "x"); };
  const auto tls = [](TlsFailure failure) {
    return Error::tls_handshake(failure, std::make_error_code(std::errc::protocol_error), "x");
  };
  struct Case {
    const char* name;
    RelayError error;
    bool terminal;
  };
  // Retried: a missing challenge, a closed connection, a timeout, "error:" refusals after any
  // whitespace (including a non-breaking space), connection-level and lookup errors, other TLS
  // failures, and the two interrupted-handshake protocol failures. All other cases are terminal,
  // including "Error:" with a capital letter and "error" without a colon.
  const Case cases[] = {
      {"no challenge", RelayError::no_auth_challenge(), false},
      {"closed", RelayError::connection_closed(), false},
      {"timeout", RelayError::timeout(), false},
      {"json", RelayError::json("bad"), true},
      {"http", RelayError::http("invalid relay URL: x"), true},
      {"unexpected", RelayError::unexpected_message("[]"), true},
      {"auth restricted", RelayError::auth_failed("restricted: no"), true},
      {"auth error", RelayError::auth_failed("error: later"), false},
      {"auth error after spaces", RelayError::auth_failed("  \u00a0error: later"), false},
      {"auth error capitalised", RelayError::auth_failed("Error: later"), true},
      {"auth short", RelayError::auth_failed("error"), true},
      {"auth empty", RelayError::auth_failed(""), true},
      {"ws closed", RelayError::websocket(Error::connection_closed()), false},
      {"ws already closed", RelayError::websocket(Error::already_closed()), false},
      {"ws refused", RelayError::websocket(io(std::errc::connection_refused)), false},
      {"ws reset", RelayError::websocket(io(std::errc::connection_reset)), false},
      {"ws lookup",
       RelayError::websocket(
           Error::name_resolution(std::make_error_code(std::errc::io_error), "no such name")),
       false},
      {"ws no address", RelayError::websocket(Error::no_address()), false},
      {"ws bad certificate", RelayError::websocket(tls(TlsFailure::kInvalidCertificate)), true},
      {"ws peer incompatible", RelayError::websocket(tls(TlsFailure::kPeerIncompatible)), true},
      {"ws other TLS failure", RelayError::websocket(tls(TlsFailure::kOther)), false},
      {"ws TLS setup", RelayError::websocket(Error::tls_setup("no roots")), true},
      {"ws capacity", RelayError::websocket(Error::capacity("big")), true},
      {"ws utf8", RelayError::websocket(Error::utf8("bad")), true},
      {"ws url", RelayError::websocket(Error::url("no host")), true},
      {"ws malformed http", RelayError::websocket(Error::http_format("bad")), true},
      {"ws protocol",
       RelayError::websocket(Error::protocol(ProtocolFailure::kOther, "masked frame")), true},
      {"ws handshake incomplete",
       RelayError::websocket(Error::protocol(ProtocolFailure::kHandshakeIncomplete, "x")), false},
      {"ws reset without close",
       RelayError::websocket(Error::protocol(ProtocolFailure::kResetWithoutClosingHandshake, "x")),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_terminal_connect_error(c.error), c.terminal) << c.name;

  struct Status {
    unsigned status;
    bool terminal;
  };
  // 408, 429 and 500 to 599 are retried. Other 4xx codes, 3xx, 200 and 600 are terminal.
  const Status statuses[] = {{400, true},  {401, true},  {403, true}, {404, true},  {407, true},
                             {408, false}, {429, false}, {499, true}, {500, false}, {503, false},
                             {599, false}, {600, true},  {301, true}, {200, true}};
  for (const Status& s : statuses) {
    EXPECT_EQ(is_terminal_connect_error(RelayError::websocket(Error::http_status(s.status, ""))),
              s.terminal)
        << s.status;
  }
}

}  // namespace
}  // namespace tavrel::relay

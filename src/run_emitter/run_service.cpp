/*
 * Builds the process-wide run-progress service from environment variables and starts one run per
 * prompt turn. from_env reads the switch, display name, runtime, journal directory, frame-budget
 * settings and relay host. begin resolves the channel, derives the run's spec and calls start_run.
 * start_run settles parked runs, seeds a tracker, wraps it in the shared run record, and starts
 * the journal thread and the detached emitter task; the returned handle and the emitter both hold
 * that record.
 */
#include "run_emitter/run_service.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <charconv>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config/url.hpp"
#include "process_env.hpp"
#include "run_emitter/parked_runs.hpp"
#include "run_emitter/run_emitter_task.hpp"
#include "run_emitter/run_shared.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_emitter {
namespace {

constexpr std::string_view kLogTarget = "run_progress";

std::string trimmed(std::string_view text) {
  return std::string(base::trim_unicode_whitespace(text));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string unicode_lower(std::string_view text) {
  return to_utf8(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()))
                     .toLower(icu::Locale::getRoot()));
}

// Characters that continue a name: underscore, alphabetic characters and every numeric category. A
// mention followed by one of these belongs to a longer name.
bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_separator(char32_t c) {
  return base::is_unicode_whitespace(c) || c == U',' || c == U'-' || c == U':' || c == U'\u2014';
}

// The text without leading separators.
std::string_view skip_separators(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    const std::size_t len = base::decode_utf8_char(text, at, c);
    if (len == 0 || !is_separator(c)) break;
    at += len;
  }
  return text.substr(at);
}

// A step-budget setting: the default when unset or empty; a warning and the default when it is
// no decimal integer (a leading "+" allowed) within the range.
std::uint64_t step_budget_from(std::string_view key, const std::optional<std::string>& value,
                               std::uint64_t fallback, std::uint64_t low, std::uint64_t high) {
  if (!value) return fallback;
  std::string_view text = base::trim_unicode_whitespace(*value);
  if (text.empty()) return fallback;
  // One leading '+' is dropped, and a second sign then fails digits_only. Example: "+250" gives
  // 250. "12ms" stops parsing before the end, and a burst of "0" is below its range; each of these
  // two warns and gives the default.
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  const bool digits_only = !text.empty() && text.front() != '-' && text.front() != '+';
  if (error == std::errc() && end == text.data() + text.size() && digits_only && parsed >= low &&
      parsed <= high) {
    return parsed;
  }
  log::emit(log::Level::kWarn, kLogTarget,
            std::string(key) + " is not a number in range; using the default");
  return fallback;
}

}  // namespace

std::optional<std::string> process_env_var(std::string_view name) {
  return process_env::unicode_var(name);
}

run_progress::AgentRuntime runtime_from_env(const EnvReader& env) {
  // A runtime value that names no known runtime after trimming falls through to the shell-timeout
  // test.
  if (const auto value = env(kRuntimeEnv)) {
    if (const auto runtime = run_progress::agent_runtime_from_wire(trimmed(*value))) {
      return *runtime;
    }
  }
  // Presence alone counts, whatever the value.
  return env(kShellTimeoutEnv).has_value() ? run_progress::AgentRuntime::TavrelHosted
                : run_progress::AgentRuntime::TavrelDesktop;
}

std::string run_title(std::string_view request, std::string_view display_name) {
  const std::string cleaned = run_progress::clean_text(request, std::nullopt);
  // A blank display name gives just "@", shorter than two bytes, so nothing is stripped.
  const std::string mention = unicode_lower("@" + trimmed(display_name));
  std::string_view rest = cleaned;
  if (mention.size() >= 2) {
    for (;;) {
      // Repeated mentions are all stripped. With display name "Bot", "@Bot, fix the build" becomes
      // "fix the build"; "@Botany hi" keeps its mention because 'a' continues the name.
      if (!unicode_lower(rest).starts_with(mention) || rest.size() < mention.size()) break;
      char32_t next = 0;
      if (mention.size() < rest.size()) {
        const std::size_t len = base::decode_utf8_char(rest, mention.size(), next);
        if (len == 0 || is_word_char(next)) break;  // no boundary there, or a longer name
      }
      rest = skip_separators(rest.substr(mention.size()));
    }
  }
  // A request that is only the mention keeps the cleaned text as its title rather than an empty
  // one.
  if (rest.empty()) rest = cleaned;
  std::string titled;
  char32_t first = 0;
  const std::size_t len = rest.empty() ? 0 : base::decode_utf8_char(rest, 0, first);
  if (len > 0) {
    // Only the first code point is upper-cased, in the root locale, and the rest keeps its case:
    // "fix the build" becomes "Fix the build".
    icu::UnicodeString upper(static_cast<UChar32>(first));
    titled = to_utf8(upper.toUpper(icu::Locale::getRoot()));
    titled.append(rest.substr(len));
  } else {
    titled = std::string(rest);
  }
  return run_progress::clean_text(titled, run_progress::kTitleMaxChars);
}

std::shared_ptr<RunProgressService> RunProgressService::from_env(
    relay::RelayEventPublisher publisher, nostr::Keys keys, std::string_view relay_url,
    const EnvReader& env) {
  if (const auto value = env(kRunProgressEnv)) {
    const std::string lowered = base::ascii_lowercase(trimmed(*value));
    // Only these four words, after trimming and ASCII lower-casing, switch progress off; any other
    // value, the empty one included, leaves it on.
    if (lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false") {
      log::emit(log::Level::kInfo, kLogTarget,
                "run progress is off (" + std::string(kRunProgressEnv) + ")");
      return nullptr;
    }
  }
  auto service = std::make_shared<RunProgressService>(std::move(publisher), std::move(keys));
  service->agent_id = service->keys.public_key().to_hex();
  std::string name = trimmed(env(kDisplayNameEnv).value_or(""));
  // Without a display name, the first eight hex characters of the public key are used instead.
  if (name.empty()) name = service->agent_id.substr(0, 8);
  service->display_name = run_progress::clean_text(name, kDisplayNameMaxChars);
  service->runtime = runtime_from_env(env);
  std::optional<std::string> home = env("HOME");
  if (!home) home = env("USERPROFILE");
  // An empty HOME is not replaced by USERPROFILE; it leaves journal_dir unset, so runs keep no
  // journal.
  if (home && !home->empty()) service->journal_dir = std::filesystem::path(*home) / ".tavrel" / "runs";
  const auto burst_text = env(kStepBurstEnv);
  const auto interval_text = env(kStepIntervalEnv);
  // The burst allows 1 to 1000 and the interval 100 to 600000 ms; other values warn and fall back
  // to the run_progress defaults.
  const auto burst = step_budget_from(kStepBurstEnv, burst_text, run_progress::kDefaultFrameBurst,
                                      1, 1000);
  const auto interval = step_budget_from(kStepIntervalEnv, interval_text,
                                         run_progress::kDefaultFrameIntervalMs, 100, 600'000);
  service->budget = run_progress::FrameBudget::with(interval, static_cast<std::uint32_t>(burst));
  if (auto url = config::parse_url(relay_url); url && url->host) service->relay_host = *url->host;
  return service;
}

RunProgressHandle RunProgressService::start_run(RunSpec spec, std::shared_ptr<RunPoster> poster,
                                                runtime::Executor ex) {
  // Parked runs are settled first, so one that the new trigger answers is ended before the new run
  // starts.
  settle_parked_runs(spec, std::chrono::steady_clock::now());

  const auto started_at = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  const std::string title = run_title(spec.request_text, display_name);

  run_progress::AgentRef agent{agent_id, display_name, runtime, client};
  run_progress::Scope scope;
  // The scope's trigger is the spec's last trigger id, or empty when there is none.
  scope.tavrel = run_progress::TavrelScope{
      relay_host, spec.channel.to_string(), spec.root,
      spec.trigger_ids.empty() ? std::string() : spec.trigger_ids.back()};
  std::optional<std::string> resumes =
      spec.resumes ? run_progress::plain_id(*spec.resumes) : std::nullopt;

  run_progress::TrackerSeed seed{spec.run_id, title, agent, std::string(kActorId), scope, resumes,
                                 spec.direct_or_scheduled};
  run_progress::RunTracker tracker(std::move(seed), started_at);
  tracker.start(started_at);

  RunPlace place{spec.run_id, spec.trigger_ids, spec.authors, spec.root,
                 spec.channel, spec.is_dm, journal_dir.has_value()};
  auto run = std::make_shared<RunShared>(std::move(place), start, started_at, std::move(tracker),
                                         resumes, nullptr);

  std::optional<DiskSender> disk;
  if (journal_dir) disk = start_journal(*journal_dir, spec.run_id, journal_fs);

  // shared_from_this requires the service to be owned by a shared_ptr, as from_env makes it; the
  // emitter then holds the service too.
  Emitter emitter{std::move(spec), shared_from_this(), run, std::move(poster),
                  std::move(disk)};
  start_emitter(std::move(ex), std::move(emitter));
  // The handle shares the run with the emitter; discarding the handle ends the run as a crash
  // unless it was already finished.
  return RunProgressHandle(run);
}

runtime::awaitable<void> begin(pool::SharedPromptContext context, acp::AcpClient& client,
                               std::optional<queue::FlushBatch> batch, std::string run_id) {
  // Detaching first drops any handle left from an earlier turn, which ends that run, even when no
  // new run follows.
  client.set_run_progress(std::nullopt);
  if (!context || !context->run_progress || !batch) co_return;
  const auto info = co_await context->channel_info.resolve(batch->channel);
  const bool is_dm = info && info->channel_type == "dm";
  auto spec = run_spec(&*batch, run_id, context->keys.public_key().to_hex(), is_dm,
                       context->agent_audience);
  // Without a spec this turn gets no run, and the client stays without one.
  if (!spec) co_return;
  auto poster = std::make_shared<ReplyPoster>(*batch, context);
  auto ex = co_await boost::asio::this_coro::executor;
  client.set_run_progress(context->run_progress->start_run(std::move(*spec), std::move(poster), ex));
}

}  // namespace tavrel::run_emitter

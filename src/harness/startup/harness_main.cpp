#include "harness/startup/harness_main.hpp"

#include <csignal>
#include <utility>

#include "base/log.hpp"
#include "harness/loop/main_loop.hpp"
#include "harness/presence/presence.hpp"
#include "harness/shutdown/stop_harness.hpp"
#include "pool/turn/run_prompt_task.hpp"
#include "harness/startup/resume_inbox.hpp"
#include "harness/startup/startup_env.hpp"
#include "pause_watch/pause_watch.hpp"
#include "pool_lifecycle/pool_lifecycle.hpp"
#include "run_emitter/run_service.hpp"
#include "process_env.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/until_signal.hpp"

namespace tavrel {
namespace {

// Every turn the loop dispatches runs the turn runner.
runtime::awaitable<void> turn_task(pool::OwnedAgent agent,
                                   std::optional<runtime::OneshotReceiver<pool::ControlSignal>> control,
                                   std::string turn_id, std::optional<queue::FlushBatch> batch,
                                   std::optional<std::string> prompt_text,
                                   pool::SharedPromptContext context,
                                   runtime::UnboundedSender<pool::PromptResult> results) {
  return pool::run_prompt_task(std::move(agent), std::move(control), std::move(turn_id),
                               std::move(batch), std::move(prompt_text), std::move(context),
                               std::move(results));
}

void start_observer_bus(Harness& harness) {
  const config::Config& config = harness.config;
  if (!config.relay_observer) return;
  harness.observer = observer::ObserverHandle::in_process();
  nlohmann::json payload{{"relayUrl", config.relay_url},
                         {"agentCommand", config.agent_command},
                         {"agentArgs", config.agent_args},
                         {"parallelism", config.agents},
                         {"relayObserver", true}};
  harness.observer->emit("harness_started", std::nullopt, observer::ObserverContext{},
                         std::move(payload));
}

runtime::awaitable<expected<void, FatalError>> start_pool(Harness& harness) {
  harness.pool_startup = PoolStartup::from_config(harness.config, harness.observer);
  if (harness.config.lazy_pool) {
    harness.pool.emplace(pool::AgentPool::from_slots(AgentSlots(harness.config.agents)));
    harness.pool_ready = false;
    co_return expected<void, FatalError>{};
  }
  auto started = co_await initialize_agent_pool(harness.pool_startup, std::nullopt);
  if (!started) co_return unexpected(FatalError{std::move(started.error()), {}});
  harness.pool.emplace(std::move(*started));
  harness.pool_ready = true;
  co_return expected<void, FatalError>{};
}

void choose_semantic_router(Harness& harness) {
  harness.managed_provider = is_managed_provider(process_env::unicode_var(kAgentProviderEnv),
                                                 harness.config.agent_env);
  if (harness.managed_provider) return;
  harness.semantic_router = semantic_router::SemanticRouter::from_environment();
  if (!harness.semantic_router) {
    LOG_INFO(semantic_router::kLogTarget,
             "semantic router disabled; selected harness remains authoritative");
  }
}

// The per-turn context, built once (its contained-root check is start-up's last fatal step).
expected<void, FatalError> build_turn_context(Harness& harness) {
  pool::PromptContextInputs inputs{
      .rest_client = harness.relay->rest_client(),
      .channel_info_rest_client = harness.relay->rest_client(),
      .discovered_channels = harness.channels,
      .semantic_router = harness.semantic_router,
      .run_progress = run_emitter::RunProgressService::from_env(
          harness.relay->event_publisher(), harness.keys->clone(), harness.config.relay_url),
      .owner = harness.owner,
      .managed_provider = harness.managed_provider,
      .run_frame_runtime = run_emitter::runtime_from_env(),
      .getenv = nullptr,
      .current_dir = nullptr,
  };
  auto context = pool::build_prompt_context(harness.config, std::move(inputs));
  if (!context) return unexpected(FatalError{std::move(context.error()), {}});
  harness.prompt_context = std::move(*context);
  return {};
}

// A detached task that fires the shutdown signal on the first stop signal, from the watcher
// that start-up used. Later deliveries stay pending and change nothing: a second Ctrl-C cannot
// kill the harness in the middle of its stop, leaving agent processes behind.
void spawn_signal_task(runtime::Executor ex, std::unique_ptr<runtime::HeldSignalWatcher> signals,
                       std::shared_ptr<ShutdownSender> shutdown) {
  auto body = [signals = std::shared_ptr<runtime::HeldSignalWatcher>(std::move(signals)),
               shutdown]() mutable -> runtime::awaitable<void> {
    (void)co_await signals->recv();
    fire_shutdown(*shutdown);
    shutdown.reset();
  };
  runtime::spawn(ex, std::move(body)).detach();
}

// Start-up as a task of its own, so that a stop signal can end it wherever it waits: the signal
// aborts it, and whatever it had built goes with its frame (every agent client kills its
// process group as it is dropped, the relay handle stops its task). The wait for the aborted
// task is bounded; a task that has not ended by then is ended with the runtime. A start-up that
// ends in the same instant as a signal wins: the signal then stops the main loop in order
// (presence goes "offline" again).
runtime::awaitable<expected<std::unique_ptr<Harness>, FatalError>> start_or_stop(
    config::Config config, HarnessOptions options, runtime::HeldSignalWatcher& signals) {
  auto startup = start_harness(std::move(config), std::move(options));
  auto ran = co_await runtime::run_until_signal(std::move(startup), signals, kStartupStopWait);
  if (ran.signal) {
    co_return unexpected(FatalError{"start-up stopped by " + stop_signal_name(*ran.signal), {}});
  }
  if (!ran.value) co_return unexpected(FatalError{"start-up task aborted", {}});
  co_return std::move(*ran.value);
}

}  // namespace

runtime::awaitable<expected<std::unique_ptr<Harness>, FatalError>> start_harness(
    config::Config config, HarnessOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto harness = std::make_unique<Harness>(std::move(config));
  harness->keys = std::make_shared<const nostr::Keys>(harness->config.keys.clone());
  harness->agent_key_hex = harness->keys->public_key().to_hex();
  LOG_INFO(kHarnessLogTarget, "tavrel-acp starting: " + harness->config.summary());

  start_observer_bus(*harness);
  if (auto pool = co_await start_pool(*harness); !pool) co_return unexpected(std::move(pool.error()));
  if (auto relay = co_await start_relay_side(*harness, std::move(options)); !relay) {
    co_return unexpected(std::move(relay.error()));
  }
  harness->pause_rx.emplace(pause_watch::spawn(ex, harness->relay->rest_client()));

  harness->start_nonce = process_env::unicode_var(kStartNonceEnv).value_or("");
  harness->queue.emplace(harness->config.dedup);
  harness->queue->set_in_flight_ttl(std::chrono::seconds(harness->config.max_turn_duration_secs) +
                                    kInFlightTimeoutBuffer);
  if (harness->config.presence) {
    auto online = co_await publish_presence(*harness->publisher, harness->keys, "online");
    if (online) {
      harness->presence_online = true;
      LOG_INFO(kHarnessLogTarget, "presence set to online");
    } else {
      LOG_WARN(kHarnessLogTarget, "failed to set initial presence: " + online.error().to_string());
    }
  }
  if (harness->config.lazy_pool) {
    pool_lifecycle::emit_runtime_lifecycle(harness->observer, harness->start_nonce,
                                           harness->agent_key_hex, harness->config.relay_url,
                                           "listening", std::nullopt);
  }
  choose_semantic_router(*harness);
  if (auto context = build_turn_context(*harness); !context) {
    co_return unexpected(std::move(context.error()));
  }
  if (!harness->config.memory) {
    LOG_INFO("engram::core",
             "NIP-AE core memory injection disabled (re-enable by removing --no-memory / "
             "TAVREL_ACP_NO_MEMORY)");
  }

  auto [respawn_tx, respawn_rx] = runtime::channel<RespawnResult>(harness->config.agents);
  harness->respawn_tx.emplace(std::move(respawn_tx));
  harness->respawn_rx.emplace(std::move(respawn_rx));
  auto [shutdown_tx, shutdown_rx] = shutdown_signal();
  harness->shutdown_tx = std::make_shared<ShutdownSender>(std::move(shutdown_tx));
  harness->shutdown_rx.emplace(std::move(shutdown_rx));
  harness->circuits = closed_circuits(harness->config.agents);

  harness->resume_inbox = co_await build_resume_inbox(
      resume::load_from_env(), harness->relay->rest_client(), harness->agent_key_hex);
  co_return harness;
}

std::string stop_signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

runtime::awaitable<expected<void, FatalError>> harness_main(config::Config config,
                                                            HarnessOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The process holds the stop signals blocked from its entry; from here on they are read.
  // Without a watcher they could never stop the harness, so failing to make one is fatal
  // (nothing has started yet).
  std::unique_ptr<runtime::HeldSignalWatcher> signals;
  try {
    signals = std::make_unique<runtime::HeldSignalWatcher>(ex, kStopSignals);
  } catch (const std::exception& error) {
    co_return unexpected(FatalError{std::string("signal handler: ") + error.what(), {}});
  }
  auto started = co_await start_or_stop(std::move(config), std::move(options), *signals);
  if (!started) co_return unexpected(std::move(started.error()));
  Harness& harness = **started;
  spawn_signal_task(ex, std::move(signals), harness.shutdown_tx);
  const LoopExit exit = co_await run_main_loop(harness, LoopOptions{.turn_starter = turn_task});
  co_return co_await stop_harness(harness, exit, ShutdownLimits{});
}

}  // namespace tavrel

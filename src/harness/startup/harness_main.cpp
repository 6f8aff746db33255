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
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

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

// A detached task that fires the shutdown signal on the first delivery of `signal`. The
// watcher is installed here, on the calling task, so the signal loses its default effect at
// once. When it cannot be installed, an interrupt watcher stops the harness at once (it could
// never be stopped from the terminal otherwise), while the harness runs on without terminate
// handling.
void spawn_signal_watcher(runtime::Executor ex, int signal,
                          std::shared_ptr<ShutdownSender> shutdown) {
  std::shared_ptr<runtime::SignalWatcher> watcher;
  try {
    watcher = std::make_shared<runtime::SignalWatcher>(ex, std::initializer_list<int>{signal});
  } catch (const std::exception& error) {
    if (signal == SIGINT) {
      fire_shutdown(*shutdown);
    } else {
      LOG_ERROR(kHarnessLogTarget, std::string("SIGTERM handler: ") + error.what());
    }
    return;
  }
  // After the first delivery the watcher stays installed until the runtime goes, taking later
  // deliveries without effect: a second Ctrl-C must not kill the harness in the middle of its
  // stop, leaving agent processes behind.
  auto body = [watcher, shutdown]() mutable -> runtime::awaitable<void> {
    co_await watcher->recv();
    fire_shutdown(*shutdown);
    shutdown.reset();
    for (;;) (void)co_await watcher->recv();
  };
  (void)runtime::spawn(ex, std::move(body));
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
  spawn_signal_watcher(ex, SIGINT, harness->shutdown_tx);
  spawn_signal_watcher(ex, SIGTERM, harness->shutdown_tx);
  harness->circuits = closed_circuits(harness->config.agents);

  harness->resume_inbox = co_await build_resume_inbox(
      resume::load_from_env(), harness->relay->rest_client(), harness->agent_key_hex);
  co_return harness;
}

runtime::awaitable<expected<void, FatalError>> harness_main(config::Config config,
                                                            HarnessOptions options) {
  auto started = co_await start_harness(std::move(config), std::move(options));
  if (!started) co_return unexpected(std::move(started.error()));
  Harness& harness = **started;
  const LoopExit exit = co_await run_main_loop(harness, LoopOptions{.turn_starter = turn_task});
  co_return co_await stop_harness(harness, exit, ShutdownLimits{});
}

}  // namespace tavrel

/*
 * Implements the blocking-work service attached to an asio execution context. blocking_pool_of
 * finds the service, and the first lookup creates it with the default thread count. Its threads
 * are joined at context shutdown.
 */
#include "runtime/blocking.hpp"

#include <pthread.h>

namespace tavrel::runtime {

namespace asio = boost::asio;

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context)
    : BlockingPool(context, kDefaultBlockingThreads) {}

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t threads)
    : asio::execution_context::service(context), pool_(threads == 0 ? 1 : threads) {}

void BlockingPool::shutdown() { pool_.join(); }

BlockingPool& blocking_pool_of(const Executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    // Linux keeps at most 15 name bytes plus the terminator, so longer names are cut before they
    // are set.
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    body();
  });
}

}  // namespace tavrel::runtime

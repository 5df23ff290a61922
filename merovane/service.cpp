#include "merovane/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace merovane {

namespace asio = boost::asio;

asio::thread_pool::executor_type StoreWriter::executor() {
  MutexLock lock(mu_);
  if (!pool_) pool_ = std::make_unique<asio::thread_pool>(1);
  return pool_->get_executor();
}

// Not a coroutine itself: write moves at once into the writer's coroutine, so that the
// argument left behind in the caller's co_await expression is empty.
asio::awaitable<Error> StoreWriter::run(std::function<Error()> write) {
  return asio::co_spawn(
      executor(), [w = std::move(write)]() -> asio::awaitable<Error> { co_return w(); },
      asio::use_awaitable);
}

void StoreWriter::finish() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    MutexLock lock(mu_);
    pool = std::move(pool_);
  }
  if (pool) pool->join();
}

std::shared_ptr<const http::PreparedAnswer> ListPageCache::Find(const Template* tpl,
                                                                const store::Version& v) {
  const std::shared_ptr<const Kept> k = kept_.load(std::memory_order_acquire);
  return k && k->tpl == tpl && k->version == v ? k->page : nullptr;
}

void ListPageCache::Keep(const Template* tpl, const store::Version& v,
                         std::shared_ptr<const http::PreparedAnswer> page) {
  kept_.store(std::make_shared<const Kept>(Kept{tpl, v, std::move(page)}), std::memory_order_release);
}

}  // namespace merovane

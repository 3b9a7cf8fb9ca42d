#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "logger/logger.h"
#include "runtime/spawn.h"

namespace local_server {

namespace {

unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

asio::thread_pool& blocking_pool() {
  // Blocking work is short and rare (printer discovery, name look-ups);
  // a fixed pool keeps it off the workers that drive the I/O.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

std::vector<asio::io_context*>& connection_contexts() {
  static auto* contexts = [] {
    auto* v = new std::vector<asio::io_context*>;
    // A hint of one thread: a handler queued from the context's own thread
    // stays on it, no other thread is woken for it.
    for (unsigned i = 0; i < worker_count(); ++i) v->push_back(new asio::io_context(1));
    return v;
  }();
  return *contexts;
}

// Runs `io` on `threads` threads of its own for as long as the process lives.
void run_for_ever(asio::io_context& io, unsigned threads) {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  // Never released: the process always ends by an explicit exit.
  static auto* guards = new std::vector<Guard>;
  guards->emplace_back(io.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    // An exception out of a handler is not caught here: it ends the process
    // through the panic hook.
    std::thread([&io] {
      install_signal_stack();
      io.run();
    }).detach();
  }
}

}  // namespace

asio::io_context& runtime_io() {
  // Never destroyed: the process always ends by an explicit exit while the
  // workers run.
  static auto* io = new asio::io_context(static_cast<int>(worker_count()));
  return *io;
}

void run_blocking(std::function<void()> work) { asio::post(blocking_pool(), std::move(work)); }

asio::io_context& connection_io() {
  static std::atomic<std::size_t> next{0};
  auto& contexts = connection_contexts();
  return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
}

asio::io_context& listener_io() {
  // Never destroyed, as `runtime_io`.
  static auto* io = new asio::io_context(1);
  return *io;
}

void start_runtime() {
  asio::io_context& io = runtime_io();
  blocking_pool();
  run_for_ever(io, worker_count());
  for (asio::io_context* c : connection_contexts()) run_for_ever(*c, 1);
  run_for_ever(listener_io(), 1);
}

void panic_from_task(std::exception_ptr e) {
  std::string message = "exceção desconhecida";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    message = ex.what();
  } catch (...) {
  }
  panic_at("tarefa", message);
}

}  // namespace local_server

#include "runtime/runtime.h"

#include <algorithm>
#include <thread>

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

}  // namespace

asio::io_context& runtime_io() {
  // Never destroyed: the process always ends by an explicit exit while the
  // workers run.
  static auto* io = new asio::io_context(static_cast<int>(worker_count()));
  return *io;
}

void run_blocking(std::function<void()> work) { asio::post(blocking_pool(), std::move(work)); }

void start_runtime() {
  asio::io_context& io = runtime_io();
  static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(io.get_executor());
  (void)guard;
  blocking_pool();
  for (unsigned i = 0; i < worker_count(); ++i) {
    // An exception out of a handler is not caught here: it ends the process
    // through the panic hook.
    std::thread([&io] {
      install_signal_stack();
      io.run();
    }).detach();
  }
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

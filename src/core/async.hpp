// Network thread. Helpers for coroutine tasks on the event loop: running blocking work on the
// worker pool, spawning tasks whose failures are logged instead of lost, and the loop clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <type_traits>

#include "core/logger.hpp"

namespace korvane {

namespace asio = boost::asio;

// Seconds on the monotonic clock every event-loop timestamp of the state record uses.
inline double loop_time() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs `work` on the worker pool and resumes the caller on its own executor (the loop), so
// the loop never blocks on I/O. Exceptions of `work` are rethrown in the caller.
// Deliberately not a coroutine itself, and `work` must be a named object moved in: GCC 12
// destroys a temporary lambda (or aggregate) argument of a co_await expression twice, which
// frees whatever it captured twice. So write `auto job = [..] {..}; co_await
// run_blocking(pool, std::move(job));`, never the lambda inline.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F work) {
    using R = std::invoke_result_t<F>;
    return asio::co_spawn(
        pool, [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); },
        asio::use_awaitable);
}

// Starts a task on `executor`; if it fails, one line names the task and the error.
inline void spawn_logged(const asio::any_io_executor& executor, asio::awaitable<void> task,
                         std::string name) {
    asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (!e) {
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log_line("[Server] Task {} ended with an error: {}", name, ex.what());
        } catch (...) {
            log_line("[Server] Task {} ended with an unknown error", name);
        }
    });
}

}  // namespace korvane

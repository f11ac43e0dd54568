// The asynchronous runtime: a small pool of workers that run tasks (coroutines or plain
// functions) and a growable pool for blocking work. A task waits for blocking work with
// `co_await runtime.blocking(fn)` without holding a worker while the work runs.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace fw {

template <class T = void>
class Task;

namespace detail {

// Text of the exception that ended a piece of work abnormally.
std::string describe_exception(std::exception_ptr error);

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  bool detached = false;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto& promise = self.promise();
      if (promise.continuation) return promise.continuation;
      if (promise.detached) self.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A lazy coroutine: it starts when awaited or when handed to Runtime::spawn.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() noexcept { return !handle || handle.done(); }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiting) noexcept {
        handle.promise().continuation = waiting;
        return handle;
      }
      T await_resume() { return handle.promise().take(); }
    };
    return Awaiter{handle_};
  }

  // Gives up ownership; the coroutine frame destroys itself when it finishes.
  Handle release_detached() noexcept {
    if (handle_) handle_.promise().detached = true;
    return std::exchange(handle_, {});
  }

 private:
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}

// A queue served by a set of threads. Fixed pools keep their threads; a growable pool
// starts a thread whenever no idle one is waiting and lets idle threads go after a while.
class ThreadPool {
 public:
  ThreadPool(std::size_t fixed_threads, bool growable);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  void shutdown();

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool growable_;
  bool stopping_ = false;
};
}  // namespace detail

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a function on a worker.
  void spawn(std::function<void()> job);

  // Starts a task on a worker and lets it run to its end; nobody waits for it.
  void spawn(Task<void> task);

  // Runs `fn` on the blocking pool; the future gives its result, or the text of the
  // exception that ended it.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::expected<std::invoke_result_t<F>, std::string>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    blocking_.post([promise, fn = std::move(fn)]() mutable { promise->set_value(run_caught(fn)); });
    return future;
  }

  // Awaitable form of spawn_blocking: the awaiting task resumes on a worker.
  template <class F>
  auto blocking(F fn) {
    using R = std::invoke_result_t<F>;
    struct Awaiter {
      Runtime* runtime;
      F fn;
      std::optional<std::expected<R, std::string>> result;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> waiting) {
        runtime->blocking_.post([this, waiting] {
          result.emplace(run_caught(fn));
          runtime->workers_.post([waiting] { waiting.resume(); });
        });
      }
      std::expected<R, std::string> await_resume() { return std::move(*result); }
    };
    return Awaiter{this, std::move(fn), std::nullopt};
  }

  // Runs a task to its end on the runtime and waits for it on the calling thread
  // (never call this from a worker or from the event-loop thread).
  template <class T>
  std::expected<T, std::string> block_on(Task<T> task) {
    auto done = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = done->get_future();
    spawn(wrap(std::move(task), done));
    return future.get();
  }

  // Stops both pools after the work already queued; later posts are dropped.
  void shutdown();

 private:
  template <class F>
  static auto run_caught(F& fn) -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (...) {
      return std::unexpected(detail::describe_exception(std::current_exception()));
    }
  }

  template <class T>
  static Task<void> wrap(Task<T> task, std::shared_ptr<std::promise<std::expected<T, std::string>>> done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done->set_value({});
      } else {
        done->set_value(co_await std::move(task));
      }
    } catch (...) {
      done->set_value(std::unexpected(detail::describe_exception(std::current_exception())));
    }
  }

  detail::ThreadPool workers_;
  detail::ThreadPool blocking_;
};

}  // namespace fw

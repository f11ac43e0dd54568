// The asynchronous runtime: a small pool of workers that run tasks (coroutines or plain
// functions) and a growable pool for blocking work. A task waits for blocking work with
// `co_await runtime.blocking(fn)` (or, when `fn` owns resources, by name: see `blocking`)
// without holding a worker while the work runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
  // Set by whichever comes second of "the awaiting task has suspended" and "this task has
  // finished"; the first leaves the resuming of the awaiting task to the second. This way a
  // task that finishes without suspending hands back without a nested resume, so a loop of
  // such awaits needs no stack whether or not the compiler makes tail calls.
  std::atomic<bool> handed_over{false};

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto& promise = self.promise();
      if (promise.continuation) {
        if (promise.handed_over.exchange(true, std::memory_order_acq_rel)) return promise.continuation;
        return std::noop_coroutine();
      }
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
      bool await_suspend(std::coroutine_handle<> waiting) noexcept {
        auto& promise = handle.promise();
        promise.continuation = waiting;
        handle.resume();
        // False: it finished already and we go on here. Nothing is touched after the
        // exchange, since the awaiting task may be resumed elsewhere from then on.
        return !promise.handed_over.exchange(true, std::memory_order_acq_rel);
      }
      T await_resume() {
        if (!handle) throw std::logic_error("awaited an empty task");
        return handle.promise().take();
      }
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

// What the pools of one runtime share: one lock, the number of jobs queued or running in
// any of them, and whether the runtime is closing. Counting across the pools lets a
// shutdown wait until no chain of work is left: a task hopping between the pools always
// has its next job queued before the current one ends.
struct PoolGroup {
  std::mutex mutex;
  std::condition_variable quiet;  // signalled when `pending` drops to zero
  std::size_t pending = 0;
  bool closing = false;
  // True on a thread that serves one of this group's pools.
  bool owns_current_thread() const;
};

// What a refused post turns into for callers that wait for an answer.
inline constexpr std::string_view kStoppedText = "the runtime has stopped";

// A queue served by a set of threads. Fixed pools keep their threads; a growable pool
// starts a thread whenever no idle one is waiting and lets idle threads go after a while.
class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  ThreadPool(PoolGroup& group, std::size_t fixed_threads, bool growable,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job. False when it was dropped: the pool has stopped, or the group is closing
  // and the caller is none of its threads.
  bool post(Job job);
  // Runs what is queued, then lets every thread go and joins them; later posts are dropped.
  void stop();
  // Threads alive now, idle or busy.
  std::size_t thread_count();

 private:
  void serve();

  PoolGroup& group_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread> exited_;  // growable threads that left after idling, not yet joined
  std::size_t idle_ = 0;
  bool growable_;
  std::chrono::milliseconds idle_timeout_;
  bool stopping_ = false;
};
}  // namespace detail

class Runtime {
 public:
  // `workers` threads run tasks (at least one); blocking threads that found no work for
  // `blocking_idle` leave.
  explicit Runtime(std::size_t workers = 2,
                   std::chrono::milliseconds blocking_idle = std::chrono::seconds(10));
  // Shuts down. Never destroy a runtime on one of its own threads: it cannot join itself.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a function on a worker.
  void spawn(std::function<void()> job);

  // Starts a task on a worker and lets it run to its end; nobody waits for it.
  void spawn(Task<void> task);

  // Runs `fn` on the blocking pool; the future gives its result, or the text of the
  // exception that ended it (or kStoppedText once the runtime has stopped).
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::expected<std::invoke_result_t<F&>, std::string>> {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    if (!blocking_.post([promise, fn = std::move(fn)]() mutable { promise->set_value(run_caught(fn)); })) {
      promise->set_value(std::unexpected(std::string(detail::kStoppedText)));
    }
    return future;
  }

  // The awaitable form of spawn_blocking, made by `blocking`.
  template <class F>
  class [[nodiscard]] Blocking;

  // Awaitable form of spawn_blocking: the awaiting task resumes on a worker, and no worker
  // is held while `fn` runs. A callable that owns resources (captures by value, a functor
  // with members) is awaited by name:
  //   auto job = runtime.blocking([app] { ... });
  //   auto result = co_await job;
  // g++ 12 destroys a lambda or brace-built object made inside a co_await expression twice,
  // so `co_await runtime.blocking([app] { ... })` is refused at compile time; with a callable
  // that owns nothing (captures by reference) the one-line form is fine.
  template <class F>
  Blocking<F> blocking(F fn) {
    return Blocking<F>(*this, std::move(fn));
  }

  // Runs a task to its end on the runtime and waits for it on the calling thread. Called on
  // a thread of the runtime it would wait for itself, so it answers an error there instead.
  template <class T>
  std::expected<T, std::string> block_on(Task<T> task) {
    if (on_runtime_thread()) return std::unexpected(std::string("block_on called on a runtime thread"));
    auto done = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = done->get_future();
    if (!start(wrap(std::move(task), done))) return std::unexpected(std::string(detail::kStoppedText));
    return future.get();
  }

  // Stops both pools after the work already queued, including what that work queues in
  // turn; posts from other threads are dropped from now on. Called on a runtime thread it
  // only closes the runtime; the destructor finishes the job.
  void shutdown();

  // True on a worker or blocking thread of this runtime.
  bool on_runtime_thread() const { return group_.owns_current_thread(); }

 private:
  template <class F>
  static auto run_caught(F& fn) -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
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

  // Queues the first resumption of a task; false (and the frame freed) when refused.
  bool start(Task<void> task);

  detail::PoolGroup group_;
  detail::ThreadPool workers_;
  detail::ThreadPool blocking_;
};

template <class F>
class [[nodiscard]] Runtime::Blocking {
 public:
  using Value = std::invoke_result_t<F&>;

  Blocking(Runtime& runtime, F fn) : runtime_(&runtime), fn_(std::move(fn)) {}
  // Awaited in place: never moved while a job may write into it.
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

  auto operator co_await() & noexcept { return Awaiter{this}; }
  auto operator co_await() && noexcept {
    static_assert(std::is_trivially_destructible_v<F>,
                  "this callable owns resources and g++ 12 would free them twice: "
                  "name the call first (auto job = runtime.blocking(...); co_await job;)");
    return Awaiter{this};
  }

 private:
  struct Awaiter {
    Blocking* self;
    bool await_ready() noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting) {
      // Once the job is queued the task may resume (and `self` go) at any moment, so
      // nothing here touches it after a successful post.
      Blocking* call = self;
      bool queued = call->runtime_->blocking_.post([call, waiting] {
        call->result_.emplace(run_caught(call->fn_));
        Runtime* owner = call->runtime_;
        // Refused only when the workers are gone; going on here beats stranding the task.
        if (!owner->workers_.post([waiting] { waiting.resume(); })) waiting.resume();
      });
      if (!queued) call->result_.emplace(std::unexpected(std::string(detail::kStoppedText)));
      return queued;
    }
    std::expected<Value, std::string> await_resume() { return std::move(*self->result_); }
  };

  Runtime* runtime_;
  F fn_;
  std::optional<std::expected<Value, std::string>> result_;
};

}  // namespace fw

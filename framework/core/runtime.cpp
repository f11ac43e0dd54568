// The runtime's two pools. Both pools of a runtime share one lock and one count of jobs
// queued or running, so a shutdown can tell when every chain of work has ended.
#include "fw/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fw {

namespace detail {

namespace {
// The group whose pool the current thread serves, if any.
thread_local const PoolGroup* t_group = nullptr;
}  // namespace

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool PoolGroup::owns_current_thread() const { return t_group == this; }

ThreadPool::ThreadPool(PoolGroup& group, std::size_t fixed_threads, bool growable,
                       std::chrono::milliseconds idle_timeout)
    : group_(group), growable_(growable), idle_timeout_(idle_timeout) {
  try {
    std::lock_guard lock(group_.mutex);
    for (std::size_t i = 0; i < fixed_threads; ++i) threads_.emplace_back([this] { serve(); });
  } catch (...) {
    stop();
    throw;
  }
}

ThreadPool::~ThreadPool() { stop(); }

bool ThreadPool::post(Job job) {
  if (!job) return false;
  std::list<std::thread> finished;
  bool accepted = false;
  {
    std::lock_guard lock(group_.mutex);
    if (!stopping_ && !(group_.closing && t_group != &group_)) {
      jobs_.push_back(std::move(job));
      ++group_.pending;
      accepted = true;
      // Idle threads that have not woken yet are already promised to earlier jobs.
      if (growable_ && jobs_.size() > idle_) {
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
          // No thread to be had: busy threads take the job later, but with none at all it
          // would wait for good, so it is refused.
          if (threads_.empty()) {
            job = std::move(jobs_.back());
            jobs_.pop_back();
            --group_.pending;
            accepted = false;
          }
        }
      } else {
        ready_.notify_one();
      }
    }
    finished = std::move(exited_);
    exited_.clear();
  }
  for (auto& thread : finished) thread.join();
  // A refused job is destroyed here, outside the lock: its captures may run any code.
  return accepted;
}

void ThreadPool::stop() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(group_.mutex);
    stopping_ = true;
    ready_.notify_all();
    all = std::move(threads_);
    threads_.clear();
    all.splice(all.end(), exited_);
  }
  for (auto& thread : all) thread.join();
}

std::size_t ThreadPool::thread_count() {
  std::lock_guard lock(group_.mutex);
  return threads_.size();
}

void ThreadPool::serve() {
  t_group = &group_;
  std::unique_lock lock(group_.mutex);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      auto has_work = [this] { return stopping_ || !jobs_.empty(); };
      ++idle_;
      bool woke = true;
      if (growable_) {
        woke = ready_.wait_for(lock, idle_timeout_, has_work);
      } else {
        ready_.wait(lock, has_work);
      }
      --idle_;
      if (!woke) {
        // Idle too long: hand our own thread object to whoever joins next.
        auto self = std::ranges::find(threads_, std::this_thread::get_id(), &std::thread::get_id);
        if (self != threads_.end()) exited_.splice(exited_.end(), threads_, self);
        break;
      }
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Nobody waits for a plain job; its failure ends only that job.
    }
    // Gone before it counts as done, so a shutdown never outlives what the job held.
    job = nullptr;
    lock.lock();
    if (--group_.pending == 0) group_.quiet.notify_all();
  }
  t_group = nullptr;
}

}  // namespace detail

Runtime::Runtime(std::size_t workers, std::chrono::milliseconds blocking_idle)
    : workers_(group_, std::max<std::size_t>(workers, 1), false),
      blocking_(group_, 0, true, blocking_idle) {}

Runtime::~Runtime() {
  if (on_runtime_thread()) {
    // Joining would wait for this very thread; there is no sound way on from here.
    std::fputs("fw::Runtime destroyed on one of its own threads\n", stderr);
    std::abort();
  }
  shutdown();
}

void Runtime::spawn(std::function<void()> job) {
  if (job) workers_.post(std::move(job));
}

void Runtime::spawn(Task<void> task) { start(std::move(task)); }

bool Runtime::start(Task<void> task) {
  // Owns the frame until a worker resumes it, so a refused or dropped start frees it.
  struct Start {
    std::coroutine_handle<> handle;
    explicit Start(std::coroutine_handle<> h) : handle(h) {}
    Start(Start&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    Start& operator=(Start&&) = delete;
    ~Start() {
      if (handle) handle.destroy();
    }
    void operator()() { std::exchange(handle, {}).resume(); }
  };
  auto handle = task.release_detached();
  if (!handle) return false;
  return workers_.post(Start(handle));
}

void Runtime::shutdown() {
  std::unique_lock lock(group_.mutex);
  group_.closing = true;
  if (on_runtime_thread()) return;
  group_.quiet.wait(lock, [this] { return group_.pending == 0; });
  lock.unlock();
  workers_.stop();
  blocking_.stop();
}

}  // namespace fw

/*
 * Tests fw::Runtime, which keeps a fixed set of worker threads for spawned jobs and tasks beside a
 * pool for blocking work, and reports failures as error texts. fw::Task coroutines are driven
 * through block_on and spawn, and they await rt.blocking, which moves work to the blocking pool
 * and resumes the task on a worker. Gate and Rendezvous bound every wait by kPatience, so a
 * deadlock or work run one at a time gives a false result instead of a hang. The shutdown tests
 * check three things: queued work still runs, along with the work it queues in turn; later posts
 * are refused; and dropped task frames are freed. The last tests drive fw::detail thread pools
 * directly.
 */
#include "fw/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous bound for "this should happen": a failure shows up as a false, not a hang.
constexpr auto kPatience = 10s;

// A one-shot signal that several threads may wait for.
class Gate {
 public:
  // A second open would throw from set_value, so a Gate opens once.
  void open() { promise_.set_value(); }
  bool wait() const { return opened_.wait_for(kPatience) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  // Declared after promise_, so that member already exists when get_future runs. Sharing the
  // future lets several threads wait on one gate.
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Lets `count` jobs run into it; each arrival waits until all have arrived.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  // The count-th arrival wakes the others, and every caller then gets true. If jobs run one at a
  // time, the first caller waits kPatience and gets false; that is how the tests detect serialised
  // work.
  bool arrive() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == count_) all_.notify_all();
    return all_.wait_for(lock, kPatience, [this] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int count_;
  int arrived_ = 0;
};

// Returns the thread that ran it. Driven by block_on on a one-worker runtime, that is the worker's
// id.
fw::Task<std::thread::id> current_thread() { co_return std::this_thread::get_id(); }

// A std::exception gives what(). An int, a std::string or a null pointer each give "unknown
// error".
TEST(RuntimeDescribe, ExceptionTexts) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::runtime_error("boom")), "boom"},
      {std::make_exception_ptr(std::out_of_range("index 3")), "index 3"},
      {std::make_exception_ptr(42), "unknown error"},
      {std::make_exception_ptr(std::string("not an exception class")), "unknown error"},
      {nullptr, "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::detail::describe_exception(c.error), c.text);
}

// Both flags start true and are cleared by the first round that breaks them. owners_left is the
// shared Gate's use_count after the loop.
struct LoopReport {
  int iterations = 0;
  bool other_work_ran = false;
  bool always_resumed_on_worker = true;
  bool blocking_off_worker = true;
  long owners_left = 0;
};

// Round 0 spawns a job that opens the gate, then waits on the gate inside the blocking job. With a
// single worker, that spawned job runs only if the awaiting task has freed the worker. Later
// rounds return true at once, and a second blocking job then reports its thread.
fw::Task<LoopReport> await_blocking_in_a_row(fw::Runtime& rt, int rounds, std::thread::id worker) {
  LoopReport report;
  auto other = std::make_shared<Gate>();
  for (int i = 0; i < rounds; ++i) {
    // Owns a copy of `other`, so it is awaited by name.
    auto job = rt.blocking([&rt, other, first = i == 0] {
      if (first) {
        // Only runs if this task left the single worker free while it waits here.
        rt.spawn([other] { other->open(); });
        return other->wait();
      }
      return true;
    });
    auto ran = co_await job;
    // An error or a timed-out gate ends the loop early, which leaves iterations below rounds and
    // fails the test.
    if (!ran || !*ran) co_return report;
    if (i == 0) report.other_work_ran = true;
    auto where = co_await rt.blocking([] { return std::this_thread::get_id(); });
    if (!where || *where == worker) report.blocking_off_worker = false;
    if (std::this_thread::get_id() != worker) report.always_resumed_on_worker = false;
    ++report.iterations;
  }
  // 1 means every job's copy of `other` has been destroyed, leaving only this one.
  report.owners_left = other.use_count();
  co_return report;
}

// The 50 jobs are spawned before the loop runs, and shutdown lets them all finish, so others
// reaches 50.
TEST(RuntimeBlocking, AwaitingInARowDoesNotHoldTheOnlyWorker) {
  fw::Runtime rt(1);
  auto worker = rt.block_on(current_thread());
  ASSERT_TRUE(worker.has_value()) << worker.error();

  // Other tasks keep going while the loop runs.
  std::atomic<int> others{0};
  for (int i = 0; i < 50; ++i) rt.spawn([&others] { ++others; });

  auto report = rt.block_on(await_blocking_in_a_row(rt, 200, *worker));
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE(report->other_work_ran);
  EXPECT_EQ(report->iterations, 200);
  EXPECT_TRUE(report->always_resumed_on_worker);
  EXPECT_TRUE(report->blocking_off_worker);
  // Every copy the awaited jobs took is released again, once.
  EXPECT_EQ(report->owners_left, 1);
  rt.shutdown();
  EXPECT_EQ(others.load(), 50);
}

// kind 0 returns the 64-character text, kind 1 throws a std::runtime_error and kind 2 throws an
// int. The await yields either the value or the error text.
fw::Task<std::string> blocking_outcome(fw::Runtime& rt, int kind) {
  // Long texts live on the heap, so a result freed twice would show under the sanitizer.
  auto job = rt.blocking([kind, text = std::string(64, 'x')]() -> std::string {
    if (kind == 1) throw std::runtime_error("the probe failed: connection refused by the host");
    if (kind == 2) throw 7;
    return text;
  });
  auto result = co_await job;
  co_return result ? "value " + std::to_string(result->size()) : "error " + result.error();
}

TEST(RuntimeBlocking, FailuresOfBlockingWorkBecomeTexts) {
  fw::Runtime rt(2);
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "value 64"}, {1, "error the probe failed: connection refused by the host"}, {2, "error unknown error"}};
  for (const auto& [kind, text] : cases) {
    auto awaited = rt.block_on(blocking_outcome(rt, kind));
    ASSERT_TRUE(awaited.has_value()) << awaited.error();
    EXPECT_EQ(*awaited, text);
  }
}

// Each future holds an expected of the work's return type, void included. A thrown std::exception
// arrives as its what().
TEST(RuntimeSpawnBlocking, FuturesGiveValuesOrTexts) {
  fw::Runtime rt(1);
  auto value = rt.spawn_blocking([] { return std::string("done"); });
  auto nothing = rt.spawn_blocking([] {});
  auto failed = rt.spawn_blocking([]() -> int { throw std::invalid_argument("bad input"); });
  // Move-only work is fine too.
  auto owned = std::make_unique<int>(41);
  auto moved = rt.spawn_blocking([p = std::move(owned)] { return *p + 1; });

  auto v = value.get();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "done");
  EXPECT_TRUE(nothing.get().has_value());
  auto f = failed.get();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "bad input");
  auto m = moved.get();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, 42);
}

// The eight jobs wait for one another. With one worker, this passes only if the blocking side runs
// eight threads at once; otherwise every arrive times out and returns false.
TEST(RuntimeSpawnBlocking, GrowsSoBlockingJobsNeverWaitForEachOther) {
  fw::Runtime rt(1);
  constexpr int kJobs = 8;
  Rendezvous all(kJobs);
  std::vector<std::future<std::expected<bool, std::string>>> futures;
  for (int i = 0; i < kJobs; ++i) futures.push_back(rt.spawn_blocking([&all] { return all.arrive(); }));
  for (auto& f : futures) {
    auto arrived = f.get();
    ASSERT_TRUE(arrived.has_value());
    EXPECT_TRUE(*arrived) << "blocking jobs did not run side by side";
  }
}

// chain(1): twice yields 2, then 4, so the sum is 6.
fw::Task<int> twice(int x) { co_return x * 2; }
fw::Task<int> chain(int x) {
  int a = co_await twice(x);
  int b = co_await twice(a);
  co_return a + b;
}
// The sum of 2i for i below 200000 is 2 * (199999 * 200000 / 2) = 39999800000, which needs a long.
fw::Task<long> many_awaits(int count) {
  long total = 0;
  for (int i = 0; i < count; ++i) total += co_await twice(i);
  co_return total;
}
// depth(n) nests n awaits and returns n.
fw::Task<int> depth(int n) {
  if (n == 0) co_return 0;
  co_return 1 + co_await depth(n - 1);
}
fw::Task<int> throws_inside() {
  co_await twice(1);
  throw std::runtime_error("inner failure");
}
// No catch here, so the inner exception becomes the error of block_on, two levels up.
fw::Task<int> passes_through() { co_return co_await throws_inside(); }
// The exception rethrown at co_await can be caught inside the awaiting coroutine.
fw::Task<std::string> catches() {
  try {
    co_await throws_inside();
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not caught";
}
// The inner task really suspends, so the outer one is resumed from the blocking side.
fw::Task<int> suspends_inside(fw::Runtime& rt, int x) {
  auto r = co_await rt.blocking([x] { return x + 1; });
  co_return r ? *r : -1;
}
// The sum of i + 1 for i below 100 is 5050; adding chain(1) = 6 gives 5056.
fw::Task<int> awaits_suspending(fw::Runtime& rt) {
  int total = 0;
  for (int i = 0; i < 100; ++i) total += co_await suspends_inside(rt, i);
  co_return total + co_await chain(1);
}
fw::Task<std::unique_ptr<int>> owned(int x) { co_return std::make_unique<int>(x); }
// The move-only pointer is moved out of the awaited task and dereferenced, giving 9.
fw::Task<int> unwraps() { co_return *co_await owned(9); }
// Writes target only after an await, so the value shows whether the task ran to its end.
fw::Task<> sets(std::atomic<int>& target, int value) {
  co_await twice(0);
  target = value;
}

// as_long turns each expected<int> or expected<long> into expected<long>, so every case shares one
// comparison. A default-constructed Task<int> fails with "awaited an empty task".
TEST(RuntimeTasks, NestedAwaitsAndBlockOn) {
  fw::Runtime rt(2);
  struct Case {
    const char* name;
    std::function<std::expected<long, std::string>()> run;
    std::expected<long, std::string> want;
  };
  auto as_long = [](auto r) -> std::expected<long, std::string> {
    if (!r) return std::unexpected(r.error());
    return static_cast<long>(*r);
  };
  const std::vector<Case> cases = {
      {"chain", [&] { return as_long(rt.block_on(chain(1))); }, 6},
      // A long loop of awaits that finish at once must not grow the stack.
      {"many awaits", [&] { return as_long(rt.block_on(many_awaits(200000))); }, 39999800000L},
      {"nested levels", [&] { return as_long(rt.block_on(depth(200))); }, 200},
      {"inner task suspends", [&] { return as_long(rt.block_on(awaits_suspending(rt))); }, 5050 + 6},
      {"move-only value", [&] { return as_long(rt.block_on(unwraps())); }, 9},
      {"exception passes two levels", [&] { return as_long(rt.block_on(passes_through())); },
       std::unexpected(std::string("inner failure"))},
      {"empty task", [&] { return as_long(rt.block_on(fw::Task<int>())); },
       std::unexpected(std::string("awaited an empty task"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;

  auto caught = rt.block_on(catches());
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(*caught, "caught inner failure");

  std::atomic<int> target{0};
  auto done = rt.block_on(sets(target, 3));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(target.load(), 3);
}

// shutdown returns only after the spawned task has finished, because target is read right after
// it.
TEST(RuntimeTasks, SpawnedTaskRunsToItsEnd) {
  fw::Runtime rt(1);
  std::atomic<int> target{0};
  rt.spawn(sets(target, 11));
  rt.shutdown();
  EXPECT_EQ(target.load(), 11);
}

// The worker's block_on returns an error text at once. A deadlock would leave answer unset, and
// the wait would fail after kPatience.
TEST(RuntimeTasks, BlockOnFromAWorkerIsRefusedNotADeadlock) {
  fw::Runtime rt(1);
  std::promise<std::string> answer;
  rt.spawn([&] {
    auto r = rt.block_on(twice(1));
    answer.set_value(r ? "value" : r.error());
  });
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(f.get(), "block_on called on a runtime thread");
}

// Counts the hops that got their blocking work done and came back to the worker.
fw::Task<> hop_between_pools(fw::Runtime& rt, std::thread::id worker, std::atomic<int>& hops) {
  for (int i = 0; i < 3; ++i) {
    auto slept = co_await rt.blocking([] { std::this_thread::sleep_for(1ms); });
    if (slept && std::this_thread::get_id() == worker) ++hops;
  }
}

// The first job holds the only worker on `release`. Behind it queue 100 jobs, 20 blocking jobs and
// the hopping task. shutdown starts on another thread and must still run all of them, including
// every hop the task posts after shutdown began.
TEST(RuntimeShutdown, DrainsQueuedWorkAndWhatItQueuesInTurn) {
  fw::Runtime rt(1);
  auto worker = rt.block_on(current_thread());
  ASSERT_TRUE(worker.has_value());
  Gate release;
  std::atomic<int> jobs{0}, blocking_jobs{0}, hops{0};
  rt.spawn([&] { release.wait(); });  // keeps the only worker busy
  for (int i = 0; i < 100; ++i) rt.spawn([&] { ++jobs; });
  std::vector<std::future<std::expected<void, std::string>>> futures;
  for (int i = 0; i < 20; ++i) futures.push_back(rt.spawn_blocking([&] { ++blocking_jobs; }));
  rt.spawn(hop_between_pools(rt, *worker, hops));

  std::thread stopper([&] { rt.shutdown(); });
  // Wait until the shutdown has begun (posts from here are refused), then let work flow.
  bool closing = false;
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    // A refused spawn_blocking yields an error, which marks that shutdown has started. Accepted
    // probes run empty work and are not counted.
    if (!rt.spawn_blocking([] {}).get()) {
      closing = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(closing);
  release.open();
  stopper.join();

  EXPECT_EQ(jobs.load(), 100);
  EXPECT_EQ(blocking_jobs.load(), 20);
  EXPECT_EQ(hops.load(), 3) << "a task between the pools was cut off";
  for (auto& f : futures) EXPECT_TRUE(f.get().has_value());
}

// Sets its flag when destroyed: tells whether a coroutine frame was freed.
struct FrameGuard {
  std::shared_ptr<std::atomic<bool>> freed;
  explicit FrameGuard(std::shared_ptr<std::atomic<bool>> f) : freed(std::move(f)) {}
  FrameGuard(FrameGuard&& other) noexcept : freed(std::move(other.freed)) {}
  ~FrameGuard() {
    if (freed) *freed = true;
  }
};
fw::Task<> guarded(FrameGuard guard, std::atomic<bool>& ran) {
  ran = true;
  // Reading guard.freed keeps the parameter in use inside the body.
  co_await twice(guard.freed ? 1 : 0);
}

// After shutdown, spawned jobs and tasks never run, yet a dropped task's frame is still destroyed.
// spawn_blocking and block_on both fail with kStoppedText.
TEST(RuntimeShutdown, LaterWorkIsDroppedWithoutLeaks) {
  fw::Runtime rt(2);
  rt.shutdown();
  rt.shutdown();  // twice is harmless

  std::atomic<bool> job_ran{false};
  rt.spawn([&] { job_ran = true; });

  auto freed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> task_ran{false};
  rt.spawn(guarded(FrameGuard(freed), task_ran));

  auto blocked = rt.spawn_blocking([] { return 1; }).get();
  auto waited = rt.block_on(twice(2));

  EXPECT_FALSE(job_ran.load());
  EXPECT_FALSE(task_ran.load());
  EXPECT_TRUE(freed->load()) << "a dropped task's frame was not freed";
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), fw::detail::kStoppedText);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), fw::detail::kStoppedText);
}

// shutdown called on the only worker must return without joining that worker, and later posts are
// refused. rt.reset() runs the destructor while `returned` is still alive.
TEST(RuntimeShutdown, FromAWorkerClosesWithoutWaitingForItself) {
  auto rt = std::make_unique<fw::Runtime>(1);
  std::promise<void> returned;
  rt->spawn([&] {
    rt->shutdown();
    returned.set_value();
  });
  auto f = returned.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  auto after = rt->spawn_blocking([] { return 1; }).get();
  EXPECT_FALSE(after.has_value());
  rt.reset();  // the destructor joins what is left
}

// The three spawned jobs meet only if three workers run together. The fifty jobs on one worker
// must all report the same thread id.
TEST(RuntimePools, WorkersAreFixed) {
  {
    fw::Runtime rt(3);
    Rendezvous all(3);
    std::vector<std::future<bool>> arrivals;
    for (int i = 0; i < 3; ++i) {
      auto p = std::make_shared<std::promise<bool>>();
      arrivals.push_back(p->get_future());
      rt.spawn([&all, p] { p->set_value(all.arrive()); });
    }
    for (auto& a : arrivals) EXPECT_TRUE(a.get()) << "three workers did not run side by side";
  }
  {
    fw::Runtime rt(1);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 50; ++i) {
      rt.spawn([&] {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      });
    }
    rt.shutdown();
    EXPECT_EQ(ids.size(), 1u);
  }
}

// A growable pool starting with no threads must grow to six, because the six jobs wait for each
// other. Idle past 20ms, it loses all six, then starts a thread again for the next post. After
// stop it has no threads and refuses posts.
TEST(RuntimePools, GrowableThreadsLeaveWhenIdleAndComeBack) {
  fw::detail::PoolGroup group;
  fw::detail::ThreadPool pool(group, 0, true, 20ms);
  EXPECT_EQ(pool.thread_count(), 0u);

  constexpr int kJobs = 6;
  Rendezvous all(kJobs);
  std::atomic<int> arrived{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.post([&] {
      if (all.arrive()) ++arrived;
    }));
  }
  auto wait_for_threads = [&](std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
      // Polls every 2ms until the thread count matches and all six arrivals are in, giving up
      // after kPatience.
      if (pool.thread_count() == count && arrived.load() == kJobs) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for_threads(0)) << "idle threads did not leave";
  EXPECT_EQ(arrived.load(), kJobs);

  std::promise<void> again;
  ASSERT_TRUE(pool.post([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(kPatience), std::future_status::ready);
  pool.stop();
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.post([] {}));
}

// With a 10-second idle time, the first thread stays around. Of two jobs posted in a burst, one
// may reuse it. The other needs a new thread: queued behind the first, both rendezvous waits would
// time out. The pool ends with two threads.
TEST(RuntimePools, GrowableReusesIdleThreadsButNeverQueuesBehindThem) {
  fw::detail::PoolGroup group;
  fw::detail::ThreadPool pool(group, 0, true, 10s);
  std::promise<void> first;
  ASSERT_TRUE(pool.post([&] { first.set_value(); }));
  ASSERT_EQ(first.get_future().wait_for(kPatience), std::future_status::ready);
  // Give the thread time to go idle again (no timing is asserted).
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(pool.thread_count(), 1u);

  // Two jobs in a burst: the idle thread may take only one, the other needs a new thread.
  Rendezvous both(2);
  std::promise<bool> a, b;
  ASSERT_TRUE(pool.post([&] { a.set_value(both.arrive()); }));
  ASSERT_TRUE(pool.post([&] { b.set_value(both.arrive()); }));
  EXPECT_TRUE(a.get_future().get());
  EXPECT_TRUE(b.get_future().get());
  EXPECT_EQ(pool.thread_count(), 2u);
}

// Runs once for a fixed one-thread pool and once for a growable one. A gated job holds the pool
// while 20 jobs queue. stop, started on another thread, must run all 20 before it returns and must
// refuse posts afterwards.
TEST(RuntimePools, StopRunsWhatIsQueued) {
  for (bool growable : {false, true}) {
    fw::detail::PoolGroup group;
    fw::detail::ThreadPool pool(group, growable ? 0 : 1, growable);
    Gate release;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.post([&] { release.wait(); }));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    std::thread stopper([&] { pool.stop(); });
    // Open the gate only once the stop is under way (posts are refused from then on).
    while (pool.post([] {})) std::this_thread::sleep_for(1ms);
    release.open();
    stopper.join();
    EXPECT_EQ(ran.load(), 20) << (growable ? "growable" : "fixed");
    EXPECT_FALSE(pool.post([&] { ++ran; }));
  }
}

}  // namespace

// The account thread's timing on a test clock: the first sleep, the 120 s period counted
// from each poll's start, focus wakes that count only 30 s or more after it, disconnects.
#include "src/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using Wait = qv::WakeReceiver::Wait;
using ::testing::ElementsAreArray;

class TestClock final : public qv::AccountClock {
 public:
  time_point now() const override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    sleeps.push_back(std::chrono::duration_cast<ms>(duration));
    now_ += duration;
  }
  void advance(std::chrono::nanoseconds duration) { now_ += duration; }
  // Time since the thread began.
  ms elapsed() const { return std::chrono::duration_cast<ms>(now_ - time_point{}); }
  void advance_to(ms at) {
    if (at > elapsed()) now_ = time_point{} + at;
  }

  std::vector<ms> sleeps;

 private:
  time_point now_{};
};

// A wake channel on the test clock: messages sent at given times (since the thread began)
// and the sender dropped at a given time. Waiting moves the clock on.
class TestWake {
 public:
  TestWake(TestClock& clock, std::vector<ms> sends, ms disconnect_at)
      : clock_(clock), sends_(sends.begin(), sends.end()), disconnect_at_(disconnect_at) {
    std::ranges::sort(sends_);
  }

  Wait wait_for(std::chrono::nanoseconds timeout) {
    waits.push_back(std::chrono::duration_cast<ms>(timeout));
    const ms now = clock_.elapsed();
    const ms deadline = now + std::chrono::duration_cast<ms>(timeout);
    if (!sends_.empty() && sends_.front() <= deadline) {
      clock_.advance_to(sends_.front());
      sends_.pop_front();
      return Wait::Message;
    }
    if (disconnect_at_ <= deadline) {
      clock_.advance_to(disconnect_at_);
      return Wait::Disconnected;
    }
    clock_.advance_to(deadline);
    return Wait::Timeout;
  }

  std::vector<ms> waits;

 private:
  TestClock& clock_;
  std::deque<ms> sends_;
  ms disconnect_at_;
};

struct Outcome {
  std::vector<ms> poll_starts;
  std::vector<ms> waits;
  std::vector<ms> sleeps;
};

// Polls take `lengths` in turn (0 after the last one).
Outcome run(std::vector<ms> sends, ms disconnect_at, std::vector<ms> lengths = {}) {
  TestClock clock;
  TestWake wake(clock, std::move(sends), disconnect_at);
  Outcome result;
  qv::run_account_schedule(
      clock, [&wake](std::chrono::nanoseconds timeout) { return wake.wait_for(timeout); },
      [&](qv::DeclinedImports&) {
        const std::size_t index = result.poll_starts.size();
        result.poll_starts.push_back(clock.elapsed());
        if (index < lengths.size()) clock.advance(lengths[index]);
      });
  result.waits = wake.waits;
  result.sleeps = clock.sleeps;
  return result;
}

struct ScheduleCase {
  std::string name;
  std::vector<ms> sends;  // since the thread began; the first poll starts at 20 s
  std::vector<ms> lengths;
  ms disconnect_at;
  std::vector<ms> expected_polls;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, PollsStartWhenDue) {
  const auto& c = GetParam();
  const Outcome result = run(c.sends, c.disconnect_at, c.lengths);
  EXPECT_THAT(result.poll_starts, ElementsAreArray(c.expected_polls));
  EXPECT_THAT(result.sleeps, ElementsAreArray({ms(20s)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Schedule,
    ::testing::Values(
        ScheduleCase{"NoWakes_EveryTwoMinutes", {}, {}, 500s, {20s, 140s, 260s, 380s}},
        // Focus 10 s after the poll began: dropped, the period stays.
        ScheduleCase{"FocusAt10s_NoPoll", {30s}, {}, 300s, {20s, 140s, 260s}},
        ScheduleCase{"FocusAt29_9s_NoPoll", {49'900ms}, {}, 300s, {20s, 140s, 260s}},
        ScheduleCase{"FocusAt30s_Polls", {50s}, {}, 300s, {20s, 50s, 170s, 290s}},
        // The next one counts from the new start.
        ScheduleCase{"FocusAt45s_PollsAndRestartsThePeriod", {65s}, {}, 300s, {20s, 65s, 185s}},
        ScheduleCase{"TwoEarlyFocusesThenALateOne", {25s, 40s, 60s}, {}, 200s, {20s, 60s, 180s}},
        // Sent during the first sleep: waits in the channel, then judged at 0 s elapsed.
        ScheduleCase{"FocusDuringFirstSleep_Dropped", {5s}, {}, 200s, {20s, 140s}},
        // Five queued during a 40 s poll: the first starts a poll at once, the rest come at
        // 0 s into that poll and are dropped.
        ScheduleCase{"FiveQueuedDuringLongPoll", {25s, 26s, 27s, 28s, 29s}, {40s}, 200s, {20s, 60s, 180s}},
        // The same, with later polls of 31 s each: every queued message finds 31 s passed.
        ScheduleCase{"QueuedMessagesEachJudged",
                     {25s, 26s, 27s, 28s, 29s},
                     {40s, 31s, 31s},
                     300s,
                     {20s, 60s, 91s, 122s, 242s}},
        ScheduleCase{"PollOf120s_NextAtOnce", {}, {120s}, 200s, {20s, 140s}},
        ScheduleCase{"PollOf130s_NextAtOnce", {}, {130s}, 200s, {20s, 150s}},
        ScheduleCase{"DisconnectDuringFirstSleep_OnePoll", {}, {}, 10s, {20s}},
        ScheduleCase{"DisconnectEndsTheThread", {}, {}, 100s, {20s}}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(ScheduleWaits, MeasuredFromThePollStartToTheNanosecond) {
  TestClock clock;
  std::vector<std::chrono::nanoseconds> waits;
  int polls = 0;
  // A poll of 1.5 ms, a focus 10 s + 1 ns into it, then the disconnect.
  std::deque<std::pair<std::chrono::nanoseconds, Wait>> script = {
      {10s + 1ns, Wait::Message}, {0ns, Wait::Disconnected}};
  qv::run_account_schedule(
      clock,
      [&](std::chrono::nanoseconds timeout) {
        waits.push_back(timeout);
        auto [after, outcome] = script.front();
        script.pop_front();
        clock.advance(after);
        return outcome;
      },
      [&](qv::DeclinedImports&) {
        ++polls;
        clock.advance(1'500'000ns);
      });
  EXPECT_EQ(polls, 1);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], std::chrono::nanoseconds(120s) - 1'500'000ns);
  EXPECT_EQ(waits[1], std::chrono::nanoseconds(120s) - 1'500'000ns - (10s + 1ns));
}

TEST(ScheduleWaits, LongPollWaitsZeroAndFocusWaitsResumeThePeriod) {
  // 130 s poll: a zero wait. Then a dropped focus at 10 s: the wait resumes with 110 s.
  const Outcome result = run({160s}, 400s, {130s});
  ASSERT_GE(result.waits.size(), 3u);
  EXPECT_EQ(result.waits[0], ms(0));
  EXPECT_EQ(result.waits[1], ms(120s));
  EXPECT_EQ(result.waits[2], ms(110s));
}

TEST(ScheduleDeclined, OneSetForTheWholeRun) {
  TestClock clock;
  TestWake wake(clock, {}, 300s);
  std::vector<std::size_t> sizes;
  qv::run_account_schedule(
      clock, [&wake](std::chrono::nanoseconds timeout) { return wake.wait_for(timeout); },
      [&](qv::DeclinedImports& declined) {
        sizes.push_back(declined.size());
        declined.insert("user" + std::to_string(sizes.size()));
      });
  EXPECT_THAT(sizes, ElementsAreArray({0u, 1u, 2u}));
}

}  // namespace

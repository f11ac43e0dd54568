// The logging facade: five named loggers on one stderr sink, and the capture hook.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/log.hpp"

namespace {

// Pairs a logger's expected name with its accessor. The order of kTargets matters: the capture
// test expects records in this order.
struct Target {
  const char* name;
  spdlog::logger& (*get)();
};
const std::vector<Target> kTargets = {
    {"quorvel_desktop_lib", qv::log::lib},
    {"quorvel_desktop_lib::store", qv::log::store},
    {"quorvel_desktop_lib::account", qv::log::account},
    {"quorvel_desktop_lib::desktop", qv::log::desktop},
    {"quorvel_desktop_lib::update", qv::log::update},
};

// Whatever `body` writes to standard error (file descriptor 2).
std::string stderr_of(const std::function<void()>& body) {
  // Flushing first keeps stdio output buffered earlier out of the captured text.
  std::fflush(stderr);
  std::string path = ::testing::TempDir() + "qv-log-test-XXXXXX";
  // mkstemp replaces the trailing XXXXXX of path in place, hence data(), and opens a unique file.
  const int file = mkstemp(path.data());
  EXPECT_GE(file, 0);
  // The original fd 2 is saved, so it can be put back after body runs.
  const int saved = dup(2);
  dup2(file, 2);
  body();
  // A second flush pushes stdio data written by body into the file before fd 2 is restored.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(path);
  // Reads the whole file, then removes it.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  return text;
}

TEST(LogFacade, FiveNamedLoggersShareOneSink) {
  // The first logger's sink list is the reference. Every logger must hold that same sink object.
  const auto& shared = kTargets[0].get().sinks();
  ASSERT_EQ(shared.size(), 1u);
  for (const Target& target : kTargets) {
    spdlog::logger& logger = target.get();
    EXPECT_EQ(logger.name(), target.name);
    // Two calls to one accessor must return the same logger object.
    EXPECT_EQ(&logger, &target.get()) << "made once";
    EXPECT_EQ(logger.level(), spdlog::level::info) << target.name;
    ASSERT_EQ(logger.sinks().size(), 1u);
    EXPECT_EQ(logger.sinks()[0], shared[0]) << target.name;
  }
}

TEST(LogFacade, WritesInfoAndAboveToStderrWithTimeLevelAndTarget) {
  const std::string written = stderr_of([] {
    // Debug is below the info level, so this record must not appear.
    qv::log::store().debug("보이지 않음");
    qv::log::store().info("저장 {}", 1);
    qv::log::update().warn("경고");
  });
  // Groups 1 to 3 capture the level, the logger name and the message. The time has millisecond
  // precision.
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[([a-z]+)\] \[([a-z_:]+)\] (.*))");
  std::vector<std::string> seen;
  std::size_t start = 0;
  while (start < written.size()) {
    const std::size_t end = written.find('\n', start);
    // A record without its closing newline fails here instead of being skipped.
    ASSERT_NE(end, std::string::npos) << "every record ends its line";
    const std::string text = written.substr(start, end - start);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
    seen.push_back(parts[1].str() + " " + parts[2].str() + " " + parts[3].str());
    start = end + 1;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"info quorvel_desktop_lib::store 저장 1",
                                            "warning quorvel_desktop_lib::update 경고"}));
}

TEST(LogCapture, SeesEveryLevelAndTargetThenRestoresInfo) {
  {
    const auto seen = qv::log::capture();
    for (const Target& target : kTargets) target.get().debug("from {}", target.name);
    qv::log::account().warn("경고 {}", 7);

    const auto records = seen.records();
    // Five debug records, one per logger, plus one warning.
    ASSERT_EQ(records.size(), kTargets.size() + 1);
    for (std::size_t i = 0; i < kTargets.size(); ++i) {
      EXPECT_EQ(records[i].logger, kTargets[i].name);
      EXPECT_EQ(records[i].level, spdlog::level::debug);
      EXPECT_EQ(records[i].text, std::string("from ") + kTargets[i].name);
    }
    // lines() renders each record as "[level] [logger] text", with no time.
    EXPECT_EQ(seen.lines().back(), "[warning] [quorvel_desktop_lib::account] 경고 7");
    EXPECT_TRUE(seen.contains("경고"));
    EXPECT_FALSE(seen.contains("없는 말"));
  }
  for (const Target& target : kTargets) EXPECT_EQ(target.get().level(), spdlog::level::info) << target.name;
  EXPECT_EQ(kTargets[0].get().sinks().size(), 1u);
}

TEST(LogCapture, OverlappingCapturesSeeTheirOwnLifetime) {
  // A unique_ptr lets the test end the outer capture at a chosen point with reset.
  auto outer = std::make_unique<qv::log::Capture>();
  qv::log::lib().info("first");
  {
    const auto inner = qv::log::capture();
    qv::log::lib().debug("second");
    // The inner capture sees only what was logged during its own life. "first" came before it.
    EXPECT_EQ(inner.records().size(), 1u);
    EXPECT_TRUE(inner.contains("second"));
    EXPECT_FALSE(inner.contains("first"));
  }
  // Debug records still reach the outer capture after the inner one ended.
  qv::log::lib().debug("third");
  // first, second and third: debug records are still recorded because the outer capture is alive
  // after the inner one ended.
  EXPECT_EQ(outer->records().size(), 3u);
  outer->clear();
  EXPECT_TRUE(outer->records().empty());
  outer.reset();
  // Only once the last capture ends does the level return to info.
  EXPECT_EQ(qv::log::lib().level(), spdlog::level::info);
}

TEST(LogCapture, RecordsFromManyThreads) {
  const auto seen = qv::log::capture();
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each thread logs through its own logger, so every record carries one logger name.
      for (int i = 0; i < kEach; ++i) kTargets[static_cast<std::size_t>(t)].get().info("{} {}", t, i);
    });
  for (auto& thread : threads) thread.join();
  const auto records = seen.records();
  ASSERT_EQ(records.size(), std::size_t{kThreads * kEach});
  // Each thread's records arrive whole and in its own order.
  std::vector<int> next(kThreads, 0);
  for (const auto& record : records) {
    // The thread index is below 4 and so a single digit, which makes the first character of the
    // text that index.
    const int t = record.text[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(record.logger, kTargets[static_cast<std::size_t>(t)].name);
    // next[t]++ requires each thread's numbers to arrive in order 0, 1, 2 and so on.
    EXPECT_EQ(record.text, std::to_string(t) + " " + std::to_string(next[static_cast<std::size_t>(t)]++));
  }
}

TEST(LogCapture, WaitsForARecordFromAnotherThread) {
  const auto seen = qv::log::capture();
  std::thread writer([] {
    // The delay makes wait_for actually wait for a record that is not there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qv::log::account().info("계정 확인");
  });
  // The long timeout only bounds a failure. wait_for returns true as soon as the matching record
  // arrives.
  EXPECT_TRUE(seen.wait_for("계정 확인", std::chrono::seconds(10)));
  writer.join();
  // A text that is never written times out after 1 ms and gives false.
  EXPECT_FALSE(seen.wait_for("오지 않음", std::chrono::milliseconds(1)));
}

}  // namespace

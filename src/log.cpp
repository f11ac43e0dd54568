// The five loggers of the host share one sink: a fan-out that always holds the plain
// stderr sink, and holds a capture sink for each live Capture.
#include "src/log.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace qv::log {

namespace detail {

// Keeps an in-memory copy of every record it is handed, guarded by its own mutex, and wakes all
// waiters on each new record. The base class is given a null mutex, so the only locking inside
// this sink is its own.
class CaptureSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Returns a copy, so a caller can read the records while other threads keep logging.
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // The predicate runs before any waiting, so a record logged earlier returns true at once. Each
  // notify rechecks every record, and false comes back only when the timeout passes with no match.
  bool wait_for(std::string_view fragment, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, timeout, [&] { return any_contains(fragment); });
  }

  bool contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return any_contains(fragment);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // Stores the raw payload rather than the formatted line, which is why Record.text carries no
  // time or level. The notify comes after the lock is released, so a woken waiter can take the
  // mutex straight away.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Record record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                  std::string(msg.payload.data(), msg.payload.size())};
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    seen_.notify_all();
  }
  // Records exist only in memory, so there is nothing to flush.
  void flush_() override {}

 private:
  // The caller must already hold mutex_; this is a linear scan over all records.
  bool any_contains(std::string_view fragment) const {
    for (const Record& record : records_)
      if (record.text.find(fragment) != std::string::npos) return true;
    return false;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable seen_;
  std::vector<Record> records_;
};

}  // namespace detail

namespace {

constexpr auto kDefaultLevel = spdlog::level::info;

// Process-wide logging state. live_captures, guarded by capture_mutex, counts the Captures
// currently alive and decides when logger levels drop to trace and when they return to the
// default.
struct Facade {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out;
  std::array<std::shared_ptr<spdlog::logger>, 5> loggers;
  std::mutex capture_mutex;
  int live_captures = 0;
};

Facade& facade() {
  // Never destroyed: background threads may still log while the process exits.
  static Facade* const instance = [] {
    auto* made = new Facade;
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    // The stderr sink keeps its own info threshold, so stderr output stays unchanged while
    // captures lower the loggers to trace.
    err->set_level(kDefaultLevel);
    made->fan_out = std::make_shared<spdlog::sinks::dist_sink_mt>();
    made->fan_out->add_sink(err);
    // The order of these names fixes the indices 0 to 4 that the lib(), store(), account(),
    // desktop() and update() accessors use.
    constexpr std::array<const char*, 5> names = {
        "quorvel_desktop_lib", "quorvel_desktop_lib::store", "quorvel_desktop_lib::account",
        "quorvel_desktop_lib::desktop", "quorvel_desktop_lib::update"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      // All five loggers share fan_out, so a sink added there reaches every logger at once.
      made->loggers[i] = std::make_shared<spdlog::logger>(names[i], made->fan_out);
      made->loggers[i]->set_level(kDefaultLevel);
    }
    return made;
  }();
  return *instance;
}

void set_levels(Facade& f, spdlog::level::level_enum level) {
  for (const auto& logger : f.loggers) logger->set_level(level);
}

}  // namespace

spdlog::logger& lib() { return *facade().loggers[0]; }
spdlog::logger& store() { return *facade().loggers[1]; }
spdlog::logger& account() { return *facade().loggers[2]; }
spdlog::logger& desktop() { return *facade().loggers[3]; }
spdlog::logger& update() { return *facade().loggers[4]; }

Capture::Capture() : sink_(std::make_shared<detail::CaptureSink>()) {
  Facade& f = facade();
  std::lock_guard lock(f.capture_mutex);
  f.fan_out->add_sink(sink_);
  // The first live Capture lowers the levels. With two overlapping Captures the count goes 0→1
  // (lower to trace), then 1→2 (no change); the destructors take it 2→1 (still trace), then 1→0
  // (back to info).
  if (f.live_captures++ == 0) set_levels(f, spdlog::level::trace);
}

Capture::~Capture() {
  Facade& f = facade();
  std::lock_guard lock(f.capture_mutex);
  // The sink is detached before the count drops, so this Capture sees nothing logged after it
  // starts to die.
  f.fan_out->remove_sink(sink_);
  if (--f.live_captures == 0) set_levels(f, kDefaultLevel);
}

std::vector<Record> Capture::records() const { return sink_->records(); }

// For example, a record {store logger, warn, "x"} becomes "[warning] [quorvel_desktop_lib::store]
// x".
std::vector<std::string> Capture::lines() const {
  std::vector<std::string> out;
  for (const Record& record : sink_->records()) {
    const auto level = spdlog::level::to_string_view(record.level);
    out.push_back("[" + std::string(level.data(), level.size()) + "] [" + record.logger + "] " + record.text);
  }
  return out;
}

bool Capture::contains(std::string_view fragment) const { return sink_->contains(fragment); }

bool Capture::wait_for(std::string_view fragment, std::chrono::milliseconds timeout) const {
  return sink_->wait_for(fragment, timeout);
}

void Capture::clear() { sink_->clear(); }

}  // namespace qv::log

// The logging facade: one named logger per target, one shared stderr sink.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace qv::log {

spdlog::logger& lib();      // quorvel_desktop_lib
spdlog::logger& store();    // quorvel_desktop_lib::store
spdlog::logger& account();  // quorvel_desktop_lib::account
spdlog::logger& desktop();  // quorvel_desktop_lib::desktop
spdlog::logger& update();   // quorvel_desktop_lib::update

// For tests: what the facade's loggers wrote while a Capture lived.
struct Record {
  std::string logger;  // "quorvel_desktop_lib::store"
  spdlog::level::level_enum level = spdlog::level::info;
  std::string text;  // the formatted message, without time, level or logger
};

namespace detail {
class CaptureSink;
}

// Sees every record of the five loggers from every thread while it lives, debug ones
// included (stderr still shows info and above only). Captures may overlap; each sees
// the records made during its own lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // One "[<level>] [<logger>] <text>" line per record, e.g.
  // "[warning] [quorvel_desktop_lib::store] …".
  std::vector<std::string> lines() const;
  // True when some record's text contains `fragment`.
  bool contains(std::string_view fragment) const;
  // Waits up to `timeout` for a record whose text contains `fragment` (records from
  // background threads); true once one is there.
  bool wait_for(std::string_view fragment, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  std::shared_ptr<detail::CaptureSink> sink_;
};

// `auto seen = qv::log::capture();`
inline Capture capture() { return Capture{}; }

}  // namespace qv::log

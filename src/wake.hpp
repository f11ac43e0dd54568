// Window events and the process-wide wake channel between window focus and the account thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "fw/window.hpp"

namespace qv {

struct WakeQueue;

// The sending end: cheap to clone, never blocks, fails once the receiver is gone.
class WakeSender {
 public:
  explicit WakeSender(std::shared_ptr<WakeQueue> queue);
  WakeSender(const WakeSender&);
  WakeSender& operator=(const WakeSender&);
  ~WakeSender();
  bool send() const;

 private:
  std::shared_ptr<WakeQueue> queue_;
};

// The one receiving end.
class WakeReceiver {
 public:
  enum class Wait { Message, Timeout, Disconnected };
  explicit WakeReceiver(std::shared_ptr<WakeQueue> queue);
  WakeReceiver(WakeReceiver&&) noexcept;
  WakeReceiver& operator=(WakeReceiver&&) noexcept;
  ~WakeReceiver();
  // Takes one message, waiting at most `timeout`.
  Wait wait_for(std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<WakeQueue> queue_;
};

struct WakeChannel {
  WakeSender sender;
  WakeReceiver receiver;
};
WakeChannel wake_channel();

// WAKE_SENDER: the sender under a mutex that remembers a holder that ended abnormally.
struct WakeSenderSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<WakeSender> sender;
};
extern WakeSenderSlot WAKE_SENDER;

// Stores the sender (setup step).
void store_wake_sender(WakeSender sender);
// One wake message through the stored sender, if any.
void send_wake();

void handle_window_event(const fw::Window& window, fw::WindowEvent& event);

}  // namespace qv

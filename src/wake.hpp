// Window events and the process-wide wake channel between window focus and the account thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "fw/app.hpp"
#include "fw/window.hpp"

namespace qv {

struct WakeQueue;

// The sending end: cheap to clone, never blocks, fails once the receiver is gone. Every
// clone counts as a sender; the receiver learns when the last one is gone.
class WakeSender {
 public:
  explicit WakeSender(std::shared_ptr<WakeQueue> queue);
  WakeSender(const WakeSender&);
  WakeSender& operator=(const WakeSender&);
  // A moved-from sender counts for nothing and sends nothing.
  WakeSender(WakeSender&&) noexcept;
  WakeSender& operator=(WakeSender&&) noexcept;
  ~WakeSender();
  // Queues one message; false when the receiver is gone.
  bool send() const;

 private:
  std::shared_ptr<WakeQueue> queue_;
};

// The one receiving end. Messages still queued when it goes are dropped.
class WakeReceiver {
 public:
  enum class Wait { Message, Timeout, Disconnected };
  explicit WakeReceiver(std::shared_ptr<WakeQueue> queue);
  WakeReceiver(WakeReceiver&&) noexcept;
  WakeReceiver& operator=(WakeReceiver&&) noexcept;
  ~WakeReceiver();
  // Takes one message, waiting at most `timeout`. Disconnected once the queue is empty and
  // every sender is gone (also for a moved-from receiver).
  Wait wait_for(std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<WakeQueue> queue_;
};

// An unbounded channel of empty messages.
struct WakeChannel {
  WakeSender sender;
  WakeReceiver receiver;
};
WakeChannel wake_channel();

// WAKE_SENDER: the sender under a mutex that remembers a holder that ended abnormally
// (an exception left the locked section). A poisoned slot counts as holding no sender.
struct WakeSenderSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<WakeSender> sender;
};
extern WakeSenderSlot WAKE_SENDER;

// Stores the sender (setup step), releasing one stored before.
void store_wake_sender(WakeSender sender);
// One wake message through a clone of the stored sender, if any; the lock is not held
// while sending, and a failed send is ignored.
void send_wake();

// The window-event handling: a close request on "main" hides it to the tray instead,
// a window gaining the focus wakes the account thread. Runs on the event-loop thread.
void handle_window_event(const fw::AppHandle& app, const fw::Window& window, fw::WindowEvent& event);

// The application for a handler registered with the builder before the application
// exists. Held weakly: the application owns its handlers, so a strong reference would
// keep both alive for ever.
class AppLink {
 public:
  AppLink();
  // Once the application is built.
  void bind(const fw::AppHandle& app) const;
  // The application while it lives and once bound.
  std::optional<fw::AppHandle> get() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// handle_window_event in the form Builder::on_window_event takes. Until `app` is bound
// (or after the application is gone) events get the framework's default.
//   qv::AppLink link;
//   builder.on_window_event(qv::make_window_event_handler(link));
//   auto app = builder.build(context);  …  link.bind(app->handle());
fw::WindowEventHandler make_window_event_handler(AppLink app);

}  // namespace qv

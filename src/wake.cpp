// The wake channel: a counter of empty messages under a mutex, with a condition variable
// for the receiver. Senders are counted so the receiver can tell when nobody can send.
#include "src/wake.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <utility>

#include "src/desktop.hpp"

namespace qv {

// Shared through shared_ptr by every sender and the one receiver of a channel; each field is read
// and written only under `mutex`, and `changed` is notified when a message is queued or the sender
// count reaches zero.
struct WakeQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t messages = 0;
  std::size_t senders = 0;
  bool receiver = false;
};

namespace {

// A null queue, as in a moved-from sender, counts for nothing, so add_sender and drop_sender stay
// matched.
void add_sender(const std::shared_ptr<WakeQueue>& queue) {
  if (!queue) return;
  std::lock_guard lock(queue->mutex);
  ++queue->senders;
}

void drop_sender(const std::shared_ptr<WakeQueue>& queue) {
  if (!queue) return;
  bool last = false;
  {
    std::lock_guard lock(queue->mutex);
    // Only the drop that reaches zero notifies: while senders remain and no message is queued,
    // wait_for's predicate stays false, so waking it would change nothing.
    last = --queue->senders == 0;
  }
  if (last) queue->changed.notify_all();
}

// Longer waits are cut to this: the deadline of an unlimited wait would overflow the clock.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365);

// Holds WAKE_SENDER's lock; an exception leaving the locked section marks the slot.
class SlotLock {
 public:
  // Compares the uncaught-exception count at entry and exit. A higher count means this destructor
  // runs during unwinding, so the slot is marked poisoned and send_wake stops using it.
  SlotLock() : lock_(WAKE_SENDER.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SlotLock() {
    if (std::uncaught_exceptions() > exceptions_) WAKE_SENDER.poisoned = true;
  }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

}  // namespace

// ---- WakeSender ---------------------------------------------------------------------------

WakeSender::WakeSender(std::shared_ptr<WakeQueue> queue) : queue_(std::move(queue)) { add_sender(queue_); }

WakeSender::WakeSender(const WakeSender& other) : queue_(other.queue_) { add_sender(queue_); }

WakeSender& WakeSender::operator=(const WakeSender& other) {
  // The same queue, including self-assignment, leaves every count unchanged.
  if (queue_ == other.queue_) return *this;
  add_sender(other.queue_);
  drop_sender(queue_);
  queue_ = other.queue_;
  return *this;
}

// Takes over the other's count without touching the counter; the moved-from shared_ptr is empty,
// so its destructor drops nothing.
WakeSender::WakeSender(WakeSender&& other) noexcept : queue_(std::move(other.queue_)) {}

WakeSender& WakeSender::operator=(WakeSender&& other) noexcept {
  if (this != &other) {
    // Moving the old queue into `gone` drops this sender's count when the block ends.
    WakeSender gone(std::move(*this));
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WakeSender::~WakeSender() { drop_sender(queue_); }

bool WakeSender::send() const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    // Without a receiver nothing is queued, so messages never pile up after the receiver ends.
    if (!queue_->receiver) return false;
    ++queue_->messages;
  }
  // Notifies after unlocking; one receiver means one notify is enough.
  queue_->changed.notify_one();
  return true;
}

// ---- WakeReceiver -------------------------------------------------------------------------

WakeReceiver::WakeReceiver(std::shared_ptr<WakeQueue> queue) : queue_(std::move(queue)) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver = true;
}

WakeReceiver::WakeReceiver(WakeReceiver&& other) noexcept : queue_(std::move(other.queue_)) {}

WakeReceiver& WakeReceiver::operator=(WakeReceiver&& other) noexcept {
  if (this != &other) {
    WakeReceiver gone(std::move(*this));
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WakeReceiver::~WakeReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver = false;
  // Queued messages are dropped, and receiver=false makes every later send return false.
  queue_->messages = 0;
}

WakeReceiver::Wait WakeReceiver::wait_for(std::chrono::nanoseconds timeout) {
  if (!queue_) return Wait::Disconnected;
  std::unique_lock lock(queue_->mutex);
  auto ready = [this] { return queue_->messages > 0 || queue_->senders == 0; };
  // A zero or negative timeout only polls. For example, with messages 0, senders 1 and timeout 0,
  // the call returns Timeout at once.
  if (!ready() && timeout > std::chrono::nanoseconds::zero()) {
    // now() plus nanoseconds::max() would overflow, so the deadline is at most one year ahead.
    const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kLongestWait);
    queue_->changed.wait_until(lock, deadline, ready);
  }
  // A queued message wins even when every sender is gone; Disconnected comes only once the count
  // is empty.
  if (queue_->messages > 0) {
    --queue_->messages;
    return Wait::Message;
  }
  return queue_->senders == 0 ? Wait::Disconnected : Wait::Timeout;
}

WakeChannel wake_channel() {
  auto queue = std::make_shared<WakeQueue>();
  // The channel comes back with receiver=true and senders=1, so a send succeeds from the start.
  WakeReceiver receiver(queue);
  WakeSender sender(std::move(queue));
  return WakeChannel{std::move(sender), std::move(receiver)};
}

// ---- WAKE_SENDER --------------------------------------------------------------------------

WakeSenderSlot WAKE_SENDER;

void store_wake_sender(WakeSender sender) {
  std::optional<WakeSender> before;
  {
    SlotLock lock;
    // The old sender goes into `before` and is destroyed after the slot lock is released, so its
    // drop_sender locks and notifies outside that lock.
    before = std::exchange(WAKE_SENDER.sender, std::move(sender));
  }
  // `before` goes here, outside the lock.
}

void send_wake() {
  std::optional<WakeSender> clone;
  {
    SlotLock lock;
    if (WAKE_SENDER.poisoned) return;
    // The copy adds a sender count, which is dropped when `clone` ends, after the send.
    clone = WAKE_SENDER.sender;
  }
  if (clone) (void)clone->send();  // a receiver that has ended is no error here
}

// ---- Window events ------------------------------------------------------------------------

void handle_window_event(const fw::AppHandle& app, const fw::Window& window, fw::WindowEvent& event) {
  switch (event.kind) {
    case fw::WindowEvent::Kind::CloseRequested:
      // Only the main window lives on; any other closes as usual.
      if (window.label() != "main") return;
      // The close is cancelled and the window is passed to put_away_main_window.
      event.prevent_close();
      put_away_main_window(app, window);
      return;
    case fw::WindowEvent::Kind::Focused:
      send_wake();
      return;
    case fw::WindowEvent::Kind::Unfocused:
    case fw::WindowEvent::Kind::Other:
      return;
  }
}

struct AppLink::State {
  std::mutex mutex;
  std::weak_ptr<fw::AppCore> core;
};

AppLink::AppLink() : state_(std::make_shared<State>()) {}

// Copies of AppLink share one State, so binding any copy also binds the one captured by the
// handler.
void AppLink::bind(const fw::AppHandle& app) const {
  std::lock_guard lock(state_->mutex);
  state_->core = app.core();
}

std::optional<fw::AppHandle> AppLink::get() const {
  std::shared_ptr<fw::AppCore> core;
  {
    std::lock_guard lock(state_->mutex);
    // lock() yields the core only while it lives; before bind it is empty.
    core = state_->core.lock();
  }
  if (!core) return std::nullopt;
  return fw::AppHandle(std::move(core));
}

fw::WindowEventHandler make_window_event_handler(AppLink app) {
  return [app = std::move(app)](const fw::Window& window, fw::WindowEvent& event) {
    if (auto handle = app.get()) handle_window_event(*handle, window, event);
  };
}

}  // namespace qv

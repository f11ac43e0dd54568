// The wake channel, the process-wide stored sender and the window-event handler on the
// fake backend.
#include "src/wake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "fw/fake.hpp"
#include "src/desktop.hpp"

namespace qv {
void PrintTo(WakeReceiver::Wait wait, std::ostream* out) {
  constexpr const char* kNames[] = {"Message", "Timeout", "Disconnected"};
  *out << kNames[static_cast<int>(wait)];
}
}  // namespace qv

namespace {

using namespace std::chrono_literals;
using Wait = qv::WakeReceiver::Wait;
using Kind = fw::WindowEvent::Kind;
using fw::fake::TestApp;
namespace fs = std::filesystem;

// Takes every queued message without waiting; gives how many there were and what ended it.
std::pair<int, Wait> drain(qv::WakeReceiver& receiver) {
  int messages = 0;
  Wait last;
  while ((last = receiver.wait_for(0ns)) == Wait::Message) ++messages;
  return {messages, last};
}

// ---- The channel --------------------------------------------------------------------------

// Waits far longer than the checks allow: only a wake-up can end them in time.
constexpr auto kLongWait = 120s;
constexpr auto kWokenWithin = 20s;

TEST(WakeChannel, EverySendQueuesOneMessageAndNothingMerges) {
  auto [sender, receiver] = qv::wake_channel();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender.send());
  auto [messages, last] = drain(receiver);
  EXPECT_EQ(messages, 3);
  EXPECT_EQ(last, Wait::Timeout) << "the sender still lives";
}

TEST(WakeChannel, AnEmptyQueueWaitsForTheWholeTimeout) {
  auto [sender, receiver] = qv::wake_channel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.wait_for(30ms), Wait::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << "a timeout must not come early";
  EXPECT_EQ(receiver.wait_for(-5ms), Wait::Timeout) << "a negative timeout only looks";
}

TEST(WakeChannel, AnUnlimitedWaitEndsWithTheMessage) {
  // The longest timeout must not overflow into an immediate answer.
  auto [sender, receiver] = qv::wake_channel();
  auto waited = std::async(std::launch::async, [&receiver] { return receiver.wait_for(std::chrono::nanoseconds::max()); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "it answered without a message";
  EXPECT_TRUE(sender.send());
  ASSERT_EQ(waited.wait_for(kWokenWithin), std::future_status::ready) << "the send did not wake the receiver";
  EXPECT_EQ(waited.get(), Wait::Message);
}

TEST(WakeChannel, ASendWakesAWaitingReceiver) {
  auto [sender, receiver] = qv::wake_channel();
  auto waited = std::async(std::launch::async, [&receiver] { return receiver.wait_for(kLongWait); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sender.send());
  ASSERT_EQ(waited.wait_for(kWokenWithin), std::future_status::ready) << "the send did not wake the receiver";
  EXPECT_EQ(waited.get(), Wait::Message);
}

TEST(WakeChannel, DisconnectedOnlyOnceTheLastSenderIsGoneAndTheQueueIsEmpty) {
  auto channel = qv::wake_channel();
  auto first = std::make_optional(std::move(channel.sender));
  auto clone = std::make_optional(*first);
  EXPECT_FALSE(channel.sender.send()) << "a moved-from sender sends nothing";
  EXPECT_TRUE(clone->send());
  first.reset();
  EXPECT_EQ(channel.receiver.wait_for(0ns), Wait::Message);
  EXPECT_EQ(channel.receiver.wait_for(0ns), Wait::Timeout) << "a clone still lives";
  EXPECT_TRUE(clone->send());
  EXPECT_TRUE(clone->send());
  clone.reset();
  auto [messages, last] = drain(channel.receiver);
  EXPECT_EQ(messages, 2) << "messages sent before the senders went are still delivered";
  EXPECT_EQ(last, Wait::Disconnected);
  EXPECT_EQ(channel.receiver.wait_for(10s), Wait::Disconnected) << "and it stays so, without waiting";
}

TEST(WakeChannel, TheLastSenderGoingWakesAWaitingReceiver) {
  auto channel = qv::wake_channel();
  auto sender = std::make_optional(std::move(channel.sender));
  auto waited = std::async(std::launch::async, [&channel] { return channel.receiver.wait_for(kLongWait); });
  std::this_thread::sleep_for(20ms);
  sender.reset();
  ASSERT_EQ(waited.wait_for(kWokenWithin), std::future_status::ready) << "the last sender going did not wake it";
  EXPECT_EQ(waited.get(), Wait::Disconnected);
}

TEST(WakeChannel, AssigningASenderMovesItsCountToTheOtherChannel) {
  auto a = qv::wake_channel();
  auto b = qv::wake_channel();
  a.sender = b.sender;  // a's only sender now sends on b
  EXPECT_EQ(a.receiver.wait_for(0ns), Wait::Disconnected);
  EXPECT_TRUE(a.sender.send());
  EXPECT_EQ(b.receiver.wait_for(0ns), Wait::Message);
  a.sender = a.sender;  // self-assignment keeps the count
  b.sender = a.sender;
  EXPECT_EQ(b.receiver.wait_for(0ns), Wait::Timeout) << "two handles of b's sender remain";
}

TEST(WakeChannel, SendsFailOnceTheReceiverIsGone) {
  auto channel = qv::wake_channel();
  auto clone = channel.sender;
  EXPECT_TRUE(clone.send());
  { auto gone = std::move(channel.receiver); }
  EXPECT_FALSE(channel.sender.send());
  EXPECT_FALSE(clone.send());
  EXPECT_EQ(channel.receiver.wait_for(0ns), Wait::Disconnected) << "a moved-from receiver has no channel";
}

TEST(WakeChannel, AMovedReceiverKeepsTheQueue) {
  auto [sender, receiver] = qv::wake_channel();
  EXPECT_TRUE(sender.send());
  qv::WakeReceiver moved = std::move(receiver);
  EXPECT_TRUE(sender.send());
  EXPECT_EQ(drain(moved).first, 2);
  auto other = qv::wake_channel();
  other.receiver = std::move(moved);  // the other channel's receiver is released
  EXPECT_FALSE(other.sender.send());
  EXPECT_TRUE(sender.send());
  EXPECT_EQ(other.receiver.wait_for(0ns), Wait::Message);
}

TEST(WakeChannel, ManySendersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  auto [sender, receiver] = qv::wake_channel();
  std::atomic<int> received = 0;
  std::thread consumer([&receiver, &received] {
    while (receiver.wait_for(10s) == Wait::Message) ++received;
  });
  {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([clone = sender] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(clone.send());
      });
    for (auto& producer : producers) producer.join();
  }
  { auto gone = std::move(sender); }  // the last sender of this channel goes
  consumer.join();
  EXPECT_EQ(received.load(), kThreads * kEach);
}

// ---- WAKE_SENDER --------------------------------------------------------------------------

// WAKE_SENDER is process-wide: each test starts and ends with an empty, healthy slot.
class WakeSlot : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    std::optional<qv::WakeSender> gone;
    std::lock_guard lock(qv::WAKE_SENDER.mutex);
    qv::WAKE_SENDER.poisoned = false;
    gone.swap(qv::WAKE_SENDER.sender);
  }
};

TEST_F(WakeSlot, NothingIsSentBeforeASenderIsStored) {
  qv::send_wake();  // nobody to wake, and no failure
  auto [sender, receiver] = qv::wake_channel();
  qv::send_wake();
  EXPECT_EQ(receiver.wait_for(0ns), Wait::Timeout);
}

TEST_F(WakeSlot, EachWakeSendsOneMessageOnTheStoredSender) {
  auto [sender, receiver] = qv::wake_channel();
  qv::store_wake_sender(sender);
  qv::send_wake();
  qv::send_wake();
  EXPECT_EQ(drain(receiver), std::make_pair(2, Wait::Timeout));
}

TEST_F(WakeSlot, StoringReleasesTheSenderHeldBefore) {
  auto first = qv::wake_channel();
  qv::store_wake_sender(std::move(first.sender));  // now only the slot sends on it
  EXPECT_EQ(first.receiver.wait_for(0ns), Wait::Timeout);

  auto second = qv::wake_channel();
  qv::store_wake_sender(second.sender);
  EXPECT_EQ(first.receiver.wait_for(0ns), Wait::Disconnected);
  qv::send_wake();
  EXPECT_EQ(second.receiver.wait_for(0ns), Wait::Message);
}

TEST_F(WakeSlot, APoisonedSlotCountsAsNoSender) {
  auto [sender, receiver] = qv::wake_channel();
  qv::store_wake_sender(sender);
  {
    std::lock_guard lock(qv::WAKE_SENDER.mutex);
    qv::WAKE_SENDER.poisoned = true;
  }
  qv::send_wake();
  EXPECT_EQ(receiver.wait_for(0ns), Wait::Timeout);
}

TEST_F(WakeSlot, AWakeAfterTheReceiverEndedChangesNothing) {
  auto channel = qv::wake_channel();
  qv::store_wake_sender(channel.sender);
  { auto gone = std::move(channel.receiver); }
  qv::send_wake();
  qv::send_wake();
  std::lock_guard lock(qv::WAKE_SENDER.mutex);
  EXPECT_FALSE(qv::WAKE_SENDER.poisoned);
  EXPECT_TRUE(qv::WAKE_SENDER.sender.has_value()) << "the sender stays in the slot";
}

TEST_F(WakeSlot, WakesFromManyThreadsAllArrive) {
  auto [sender, receiver] = qv::wake_channel();
  qv::store_wake_sender(sender);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) qv::send_wake();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(drain(receiver).first, 400);
}

// ---- Window events ------------------------------------------------------------------------

fw::WindowSettings window_settings(std::string label) {
  fw::WindowSettings settings;
  settings.label = std::move(label);
  settings.start = fw::BundlePage{"index.html"};
  return settings;
}

class WindowEvents : public WakeSlot {
 protected:
  void SetUp() override {
    WakeSlot::SetUp();
    link.bind(t.handle());
    ASSERT_TRUE(t.handle().create_window(window_settings("main")));
    ASSERT_TRUE(t.handle().create_window(window_settings("other")));
  }

  std::filesystem::path marker() const { return t.data_home() / "com.quorvel.desktop" / "once-tray-hint"; }

  qv::AppLink link;
  TestApp t{fw::fake::test_context("com.quorvel.desktop"),
            {.configure = [this](fw::Builder& builder) { builder.on_window_event(qv::make_window_event_handler(link)); }}};
};

TEST_F(WindowEvents, EachFocusGainSendsOneMessage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Kind>> events;
    int messages;
  };
  const std::vector<Case> cases = {
      {"one focus gain", {{"main", Kind::Focused}}, 1},
      {"gain, loss, gain", {{"main", Kind::Focused}, {"main", Kind::Unfocused}, {"main", Kind::Focused}}, 2},
      {"loss only", {{"main", Kind::Unfocused}}, 0},
      {"other events", {{"main", Kind::Other}, {"other", Kind::Other}}, 0},
      {"any window's focus counts", {{"other", Kind::Focused}, {"main", Kind::Focused}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = qv::wake_channel();
    qv::store_wake_sender(sender);
    for (const auto& [label, kind] : c.events) ASSERT_TRUE(t.backend().window_event(label, kind));
    EXPECT_EQ(drain(receiver), std::make_pair(c.messages, Wait::Timeout));
  }
}

TEST_F(WindowEvents, FocusBeforeTheSenderIsStoredWakesNobody) {
  auto event = t.backend().window_event("main", Kind::Focused);
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->close_prevented);
  auto [sender, receiver] = qv::wake_channel();
  qv::store_wake_sender(sender);
  EXPECT_EQ(receiver.wait_for(0ns), Wait::Timeout) << "nothing was kept back for later";
}

TEST_F(WindowEvents, ClosingMainHidesItAndKeepsItsPage) {
  ASSERT_TRUE(qv::build_tray(t.handle()));
  ASSERT_TRUE(t.backend().set_url("main", *fw::Url::parse("qvapp://localhost/c/salary")));
  t.backend().clear_calls();
  auto event = t.backend().window_event("main", Kind::CloseRequested);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->close_prevented);
  auto main = t.backend().window("main");
  ASSERT_TRUE(main) << "the window is hidden, not destroyed";
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->url.str(), "qvapp://localhost/c/salary");
  EXPECT_EQ(t.backend().calls("hide"), (std::vector<fw::fake::Call>{{"hide", "main"}}));
  EXPECT_EQ(t.backend().notifications().size(), 1u) << "the first close shows the tray hint";

  ASSERT_TRUE(t.backend().window_event("main", Kind::CloseRequested));
  EXPECT_EQ(t.backend().calls("hide").size(), 2u);
  EXPECT_EQ(t.backend().notifications().size(), 1u) << "later closes only hide";
}

// No tray to come back from: the window only minimises, and the hint waits for a tray.
TEST_F(WindowEvents, WithoutATrayClosingMainMinimisesItWithoutAHint) {
  struct Case {
    const char* name;
    bool build_tray;
  };
  for (const Case& c : {Case{"no tray icon built", false}, Case{"a tray icon no tray shows", true}}) {
    SCOPED_TRACE(c.name);
    t.backend().reset();
    ASSERT_TRUE(t.handle().create_window(window_settings("main")));
    if (c.build_tray) {
      ASSERT_TRUE(qv::build_tray(t.handle()));
    }
    t.backend().set_desktop_tray(false);
    t.backend().clear_calls();
    const auto hints = t.backend().notifications().size();

    auto event = t.backend().window_event("main", Kind::CloseRequested);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->close_prevented);
    EXPECT_EQ(t.backend().calls(), (std::vector<fw::fake::Call>{{"minimize", "main"}}));
    auto main = t.backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible && main->minimized);
    EXPECT_FALSE(fs::exists(marker()));

    // The tray comes (a panel started later): the next close hides, with the first hint.
    t.backend().set_desktop_tray(true);
    if (!c.build_tray) {
      ASSERT_TRUE(qv::build_tray(t.handle()));
    }
    ASSERT_TRUE(t.backend().window_event("main", Kind::CloseRequested));
    EXPECT_FALSE(t.backend().window("main")->visible);
    EXPECT_EQ(t.backend().notifications().size(), hints + 1);
    fs::remove(marker());
  }
}

TEST_F(WindowEvents, OtherWindowsCloseAsUsual) {
  t.backend().clear_calls();
  auto event = t.backend().window_event("other", Kind::CloseRequested);
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->close_prevented);
  EXPECT_FALSE(t.backend().window("other"));
  EXPECT_TRUE(t.backend().calls("hide").empty());
  EXPECT_TRUE(t.backend().notifications().empty());
  EXPECT_TRUE(t.backend().window("main")->visible);
}

TEST_F(WindowEvents, WithoutTheApplicationEventsGetTheDefault) {
  qv::AppLink unbound;
  auto handler = qv::make_window_event_handler(unbound);
  fw::Window main(t.backend_ptr(), "main");
  fw::WindowEvent close{.kind = Kind::CloseRequested};
  handler(main, close);
  EXPECT_FALSE(close.close_prevented);
  EXPECT_TRUE(t.backend().window("main")->visible);
}

}  // namespace

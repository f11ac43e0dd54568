// Following the account signed in on the website: the account thread and its poll, the
// session cookies and the account call, notices as notifications, and moving the
// calculations saved on this PC into the account.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/types.hpp"
#include "src/json.hpp"
#include "src/wake.hpp"

namespace qv {

// The thread's body: started once by the setup step, returns only once the wake channel
// is disconnected.
void account_thread(fw::AppHandle app, WakeReceiver wake);

// ---- the schedule -------------------------------------------------------------------------

// Monotonic time and sleeping, so the schedule can run on a test's clock.
class AccountClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~AccountClock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
class SteadyAccountClock final : public AccountClock {
 public:
  time_point now() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
};

// The user ids that declined the move in this run; never stored.
using DeclinedImports = std::set<std::string>;

inline constexpr std::chrono::seconds ACCOUNT_FIRST_SLEEP{20};
inline constexpr std::chrono::seconds ACCOUNT_POLL_PERIOD{120};
// A focus wake brings the next poll forward only once this many whole seconds have passed.
inline constexpr std::chrono::seconds ACCOUNT_WAKE_AFTER{29};

// Waits for one wake message at most the given time (WakeReceiver::wait_for).
using WakeWait = std::function<WakeReceiver::Wait(std::chrono::nanoseconds)>;
using AccountPoll = std::function<void(DeclinedImports&)>;

// The first sleep, then for ever one poll and the wait measured from that poll's start;
// returns when `wait` reports the channel disconnected.
void run_account_schedule(AccountClock& clock, const WakeWait& wait, const AccountPoll& poll);

// One poll against `origin` (SITE_ORIGIN in production): is the website shown, the
// cookie header, the account call, then the notices and the import offer.
void account_poll(const fw::AppHandle& app, DeclinedImports& declined, std::string_view origin);

// ---- session cookies and the account call -------------------------------------------------

inline constexpr std::chrono::milliseconds ACCOUNT_REQUEST_TIMEOUT{15'000};

// "name=value", exactly as the web view reports them.
std::string cookie_pair(const fw::Cookie& cookie);
// The Cookie header for the site origin from window "main"'s web view, or nothing (no
// window, no cookie, a failed lookup). Blocks until the event loop answers: never call it
// on the event-loop thread.
std::optional<std::string> session_cookie_header(const fw::AppHandle& app);
std::optional<std::string> session_cookie_header_for(const fw::AppHandle& app, std::string_view origin);

// The signed-in user of one account call and the CSRF text it came with (empty when
// the answer had none).
struct Me {
  Json user;
  std::string csrf;
};

// GET <origin>/api/me: an error text, nothing (signed out), or the signed-in user.
fw::Result<std::optional<Me>> fetch_me(std::string_view cookie_header);
fw::Result<std::optional<Me>> fetch_me_at(std::string_view origin, std::string_view cookie_header,
                                          std::chrono::milliseconds timeout = ACCOUNT_REQUEST_TIMEOUT);

// ---- notices --------------------------------------------------------------------------------

// Minutes of the local wall-clock day now (hour × 60 + minute).
using LocalMinutes = std::function<std::uint32_t()>;
std::uint32_t local_minutes_now();

// Shows the user's new notices (at most three one by one, else one summary) outside the
// quiet hours and moves the user's mark in noti-seen.json. Never fails outwardly.
void check_notifications(const fw::AppHandle& app, const Json& user);
void check_notifications_at(const fw::AppHandle& app, const Json& user, const LocalMinutes& now);

// One system notification with exactly this title and body; its outcome is ignored.
void show_notification(const fw::AppHandle& app, const std::string& title, const std::string& body);

// "H:M" as H × 60 + M (wrapping in 32 bits), each part an optional "+" and digits
// fitting 32 bits; nothing otherwise.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);
// A notice's `id` read as an unsigned 64-bit decimal text; 0 for anything else.
std::uint64_t noti_numeric_id(const Json& item);
// Above the mark and not read.
bool is_new_notification(const Json& item, std::uint64_t mark);
// The sort order: by numeric id.
bool cmp_noti_id(const Json& a, const Json& b);
// The highest numeric id of the list (read items included); 0 for an empty or non-list.
std::uint64_t max_noti_id(const Json& list);

// ---- moving the calculations saved on this PC into the account ------------------------

inline constexpr std::size_t IMPORT_BATCH = 200;

// One uploaded calculation, made from an element of `saved` of local.json.
struct ImportRecord {
  Json calc;            // the element's calcId as it is; null without one
  std::string name;     // at most 30 characters
  std::string folder;   // at most 10 characters, "가져온 셈" when empty or missing
  std::string memo;     // at most 200 characters
  Json inputs;          // the element's v as it is; null without one
};
ImportRecord to_import_record(const Json& element);
// The record as sent: an object with the keys calc, folder, inputs, memo and name.
Json import_record_json(const ImportRecord& record);

// The first `count` Unicode scalar values of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t count);

// Asks to move the calculations saved on this PC into the account, uploads them in
// batches, removes what the site stored from local.json, tells the outcome and reloads
// the site page. Shows its dialogs and waits for them: never call it on the event loop.
void offer_pc_import(const fw::AppHandle& app, const Json& user, std::string_view cookie_header,
                     std::string_view csrf, DeclinedImports& declined);
void offer_pc_import_at(const fw::AppHandle& app, const Json& user, std::string_view cookie_header,
                        std::string_view csrf, DeclinedImports& declined, std::string_view origin);

}  // namespace qv

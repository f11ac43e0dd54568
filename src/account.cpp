// The account thread, its schedule and one poll; the session cookies and the account call.
// The cookie header and the CSRF text are secrets: neither goes into any log line.
#include "src/account.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "config/constants.hpp"
#include "fw/http.hpp"
#include "fw/url.hpp"
#include "src/account_detail.hpp"
#include "src/desktop.hpp"
#include "src/log.hpp"

namespace qv {

using account_detail::is_success;
using account_detail::member;

// ---- the schedule -------------------------------------------------------------------------

AccountClock::time_point SteadyAccountClock::now() const { return std::chrono::steady_clock::now(); }

void SteadyAccountClock::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

// Each pass polls once, then waits until ACCOUNT_POLL_PERIOD after that poll's start: a timeout
// starts the next poll, a disconnected channel ends the schedule, and a wake message starts it
// early only when more than ACCOUNT_WAKE_AFTER whole seconds have passed, else the wait resumes
// with the time still left.
void run_account_schedule(AccountClock& clock, const WakeWait& wait, const AccountPoll& poll) {
  // Wake messages sent meanwhile stay queued for the first wait.
  clock.sleep_for(ACCOUNT_FIRST_SLEEP);
  // Lives as long as the schedule, so a user who declined the move is not asked again until the
  // thread ends.
  DeclinedImports declined;
  while (true) {
    const auto start = clock.now();
    poll(declined);
    // Every wait counts from the start of the poll, so neither a long poll nor an early
    // focus message moves the period.
    while (true) {
      const auto elapsed = clock.now() - start;
      // Once the period is used up, the wait gets a zero timeout rather than a negative one.
      const auto remaining = elapsed >= ACCOUNT_POLL_PERIOD
                                 ? std::chrono::nanoseconds::zero()
                                 : std::chrono::duration_cast<std::chrono::nanoseconds>(ACCOUNT_POLL_PERIOD - elapsed);
      const auto outcome = wait(remaining);
      if (outcome == WakeReceiver::Wait::Disconnected) return;
      if (outcome == WakeReceiver::Wait::Timeout) break;
      // The cast truncates: a wake at 29.9 s counts as 29 s, which is not above 29, so the wait
      // resumes for about 90.1 s; a wake at 30.2 s counts as 30 s and starts the next poll.
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
      if (whole > ACCOUNT_WAKE_AFTER) break;
    }
  }
}

void account_thread(fw::AppHandle app, WakeReceiver wake) {
  SteadyAccountClock clock;
  // The lambdas hold `wake` and `app` by reference; both outlive them, since this call returns
  // only when the schedule does.
  run_account_schedule(
      clock, [&wake](std::chrono::nanoseconds timeout) { return wake.wait_for(timeout); },
      [&app](DeclinedImports& declined) { account_poll(app, declined, SITE_ORIGIN); });
}

void account_poll(const fw::AppHandle& app, DeclinedImports& declined, std::string_view origin) {
  // The page check comes first, so the cookies are not looked up and no request is sent while the
  // website is not shown.
  if (!is_online_page(app)) return;
  auto cookies = session_cookie_header_for(app, origin);
  if (!cookies) return;
  auto me = fetch_me_at(origin, *cookies);
  if (!me) {
    // Only the error text is logged; the cookie header and the CSRF text never appear.
    log::account().warn("계정 확인 실패: {}", me.error());
    return;
  }
  if (!*me) return;  // signed out
  check_notifications(app, (*me)->user);
  offer_pc_import_at(app, (*me)->user, *cookies, (*me)->csrf, declined, origin);
}

// ---- session cookies ----------------------------------------------------------------------

std::string cookie_pair(const fw::Cookie& cookie) {
  std::string pair;
  pair.reserve(cookie.name.size() + 1 + cookie.value.size());
  pair += cookie.name;
  pair += '=';
  pair += cookie.value;
  return pair;
}

std::optional<std::string> session_cookie_header(const fw::AppHandle& app) {
  return session_cookie_header_for(app, SITE_ORIGIN);
}

std::optional<std::string> session_cookie_header_for(const fw::AppHandle& app, std::string_view origin) {
  auto window = app.get_window("main");
  if (!window) return std::nullopt;
  auto address = fw::Url::parse(origin);
  if (!address) return std::nullopt;
  auto cookies = window->cookies_for_url(*address);
  // An empty cookie list counts as no session, so no empty Cookie header is ever sent.
  if (!cookies || cookies->empty()) return std::nullopt;
  std::string header;
  for (const auto& cookie : *cookies) {
    // Pairs are joined with "; ": cookies a=1 and b=2 give "a=1; b=2".
    if (!header.empty()) header += "; ";
    header += cookie_pair(cookie);
  }
  return header;
}

// ---- the account call ---------------------------------------------------------------------

fw::Result<std::optional<Me>> fetch_me(std::string_view cookie_header) {
  return fetch_me_at(SITE_ORIGIN, cookie_header);
}

fw::Result<std::optional<Me>> fetch_me_at(std::string_view origin, std::string_view cookie_header,
                                          std::chrono::milliseconds timeout) {
  fw::http::Request request;
  request.url = std::string(origin) + "/api/me";
  request.headers = {{"Cookie", std::string(cookie_header)}, {"Accept", "application/json"}};
  request.timeout = timeout;
  // A non-2xx answer comes back as a response, so its status can be turned into the failure text
  // below.
  request.error_status_fails = false;
  request.body_limit = fw::http::kDefaultBodyLimit;
  auto response = fw::http::send(request);
  if (!response) return fw::fail(response.error());
  if (!is_success(response->status)) return fw::fail("/api/me " + fw::http::status_text(response->status));
  // The body arrives as its own result, which may hold a read error even after a 2xx status.
  if (!response->body) return fw::fail(response->body.error());
  auto answer = read_json_text(*response->body);
  if (!answer) return fw::fail(answer.error());

  std::string csrf;
  // A missing or non-string csrf member leaves the text empty, and that is not treated as an
  // error.
  if (const Json* token = member(*answer, "csrf"); token && token->is_string()) csrf = token->get<std::string>();
  const Json* user = member(*answer, "user");
  // A missing or non-object user member counts as signed out, not as a failure.
  if (!user || !user->is_object()) return std::optional<Me>();
  return std::optional<Me>(Me{*user, std::move(csrf)});
}

}  // namespace qv

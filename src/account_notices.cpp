// The account's new notices as system notifications, with quiet hours and a per-user
// mark of the highest notice id already handled on this PC (noti-seen.json).
#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "src/account.hpp"
#include "src/account_detail.hpp"
#include "src/store.hpp"

namespace qv {

using account_detail::member;
using account_detail::parse_unsigned;

namespace {

constexpr std::string_view kSeenFile = "noti-seen.json";

std::string user_key(const Json& user) {
  const Json* id = member(user, "id");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

const std::string* string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

struct QuietHours {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

std::optional<QuietHours> quiet_hours(const Json& user) {
  const Json* notify = member(user, "notify");
  const Json* quiet = notify ? member(*notify, "quiet") : nullptr;
  if (!quiet) return std::nullopt;
  const Json* on = member(*quiet, "on");
  if (!on || !on->is_boolean() || !on->get<bool>()) return std::nullopt;
  const std::string* from = string_member(*quiet, "from");
  const std::string* to = string_member(*quiet, "to");
  if (!from || !to) return std::nullopt;
  auto from_minutes = parse_hhmm(*from);
  auto to_minutes = parse_hhmm(*to);
  if (!from_minutes || !to_minutes) return std::nullopt;
  return QuietHours{*from_minutes, *to_minutes};
}

bool is_quiet(const QuietHours& quiet, std::uint32_t now) {
  // A period across midnight; equal bounds are never quiet.
  if (quiet.to < quiet.from) return now >= quiet.from || now < quiet.to;
  return quiet.from <= now && now < quiet.to;
}

}  // namespace

std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hours = parse_unsigned<std::uint32_t>(text.substr(0, colon));
  auto minutes = parse_unsigned<std::uint32_t>(text.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  // Unsigned arithmetic wraps; the parts are not held to a clock's range.
  return static_cast<std::uint32_t>(*hours * 60u + *minutes);
}

std::uint64_t noti_numeric_id(const Json& item) {
  const std::string* id = string_member(item, "id");
  if (!id) return 0;
  return parse_unsigned<std::uint64_t>(*id).value_or(0);
}

bool is_new_notification(const Json& item, std::uint64_t mark) {
  if (noti_numeric_id(item) <= mark) return false;
  const Json* read = member(item, "read");
  return !(read && read->is_boolean() && read->get<bool>());
}

bool cmp_noti_id(const Json& a, const Json& b) { return noti_numeric_id(a) < noti_numeric_id(b); }

std::uint64_t max_noti_id(const Json& list) {
  std::uint64_t highest = 0;
  if (!list.is_array()) return highest;
  for (const auto& item : list) highest = std::max(highest, noti_numeric_id(item));
  return highest;
}

void show_notification(const fw::AppHandle& app, const std::string& title, const std::string& body) {
  (void)app.notify(title, body);
}

std::uint32_t local_minutes_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
}

void check_notifications(const fw::AppHandle& app, const Json& user) {
  check_notifications_at(app, user, local_minutes_now);
}

void check_notifications_at(const fw::AppHandle& app, const Json& user, const LocalMinutes& now) {
  const std::string key = user_key(user);
  static const Json kNoList = Json::array();
  const Json* listed = member(user, "noti");
  const Json& list = listed && listed->is_array() ? *listed : kNoList;
  const std::uint64_t highest = max_noti_id(list);

  // Valid JSON that is no object (the host never writes one) counts like a damaged file.
  Json seen = read_json_file(app, kSeenFile).value_or(Json::object());
  if (!seen.is_object()) seen = Json::object();

  std::optional<std::uint64_t> mark;
  // Only a plain unsigned integer is a mark: a sign (even "-0"), fraction or exponent is none.
  if (const Json* stored = member(seen, key); stored && stored->is_number_unsigned())
    mark = stored->get<std::uint64_t>();
  if (!mark) {
    // First sight of this user on this PC: nothing is shown, whatever the list holds.
    seen[key] = highest;
    (void)write_json_file(app, kSeenFile, seen);
    return;
  }
  if (*mark >= highest) return;
  // Nothing moves in the quiet hours, so the same notices are new after them.
  if (auto quiet = quiet_hours(user); quiet && is_quiet(*quiet, now())) return;

  std::vector<const Json*> fresh;
  for (const auto& item : list)
    if (is_new_notification(item, *mark)) fresh.push_back(&item);
  std::ranges::stable_sort(fresh, [](const Json* a, const Json* b) { return cmp_noti_id(*a, *b); });

  if (fresh.size() >= 4) {
    show_notification(app, "다온비 새 알림",
                      fmt::format("새 알림이 {}개 있습니다. 알림함에서 확인하세요.", fresh.size()));
  } else {
    for (const Json* item : fresh) {
      const std::string* title = string_member(*item, "title");
      const std::string* body = string_member(*item, "body");
      show_notification(app, title ? *title : std::string("다온비 알림"), body ? *body : std::string());
    }
  }
  seen[key] = highest;
  (void)write_json_file(app, kSeenFile, seen);
}

}  // namespace qv

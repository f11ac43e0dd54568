// Notices as notifications: the per-user mark in noti-seen.json, first sight, quiet
// hours, the summary of four or more, and the readers of ids and times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fw/fake.hpp"
#include "src/account.hpp"
#include "src/json.hpp"
#include "tests/support/env.hpp"
#include "tests/support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using fw::fake::Notification;
using fw::fake::TestApp;
using qv::Json;
using ::testing::AnyOf;
using ::testing::ElementsAreArray;

using Shown = std::vector<Notification>;

// Minutes of the day.
constexpr std::uint32_t at(std::uint32_t hour, std::uint32_t minute) { return hour * 60 + minute; }

class Notices : public ::testing::Test {
 protected:
  // The per-user mark file lives under the fake app's data home, in the app's identifier folder.
  fs::path seen_path() const { return t->data_home() / "com.quorvel.desktop" / "noti-seen.json"; }
  void put_seen(std::string_view bytes) const { qv::test::put_file(seen_path(), bytes); }
  std::optional<std::string> seen() const { return qv::test::read_if_exists(seen_path()); }
  // Runs one check with a clock that always answers now; noon is outside every quiet range used
  // here.
  void check(const std::string& user, std::uint32_t now = at(12, 0)) {
    qv::check_notifications_at(t->handle(), Json::parse(user), [now] { return now; });
  }
  // Every notification the backend has shown so far; the list grows across checks.
  Shown shown() const { return t->backend().notifications(); }

  std::unique_ptr<TestApp> t = std::make_unique<TestApp>(fw::fake::test_context("com.quorvel.desktop"));
};

// One table row. The file before, the user JSON and the time go in; the notifications shown and
// the file afterwards come out.
struct NoticeCase {
  std::string name;
  std::optional<std::string> seen_before;  // noti-seen.json, or no file
  std::string user;
  std::uint32_t now;
  Shown expected_shown;
  // noti-seen.json afterwards; nothing: the file is left exactly as it was.
  std::optional<std::string> seen_after;
};

class NoticeTable : public Notices, public ::testing::WithParamInterface<NoticeCase> {};

// The file is written only when seen_before is given. With no seen_after, the file must be
// byte-identical to before, or still absent.
TEST_P(NoticeTable, ShowsAndMarks) {
  const auto& c = GetParam();
  if (c.seen_before) put_seen(*c.seen_before);
  check(c.user, c.now);
  EXPECT_THAT(shown(), ElementsAreArray(c.expected_shown));
  EXPECT_EQ(seen(), c.seen_after ? c.seen_after : c.seen_before);
}

// With mark 10, ids 14, 13, 12 and 11 are new and 9 is not: four new notices, enough for one
// summary.
const std::string kFourNew =
    R"({"id":"u1","noti":[{"id":"14"},{"id":"13"},{"id":"12"},{"id":"11"},{"id":"9"}]})";
// A quiet range that crosses midnight, from 22:00 to 08:00.
const std::string kQuiet = R"("notify":{"quiet":{"on":true,"from":"22:00","to":"08:00"}})";

// Each case is named by its name field. The start of the range is quiet and the end is not: 22:00
// is quiet, 08:00 shows. "+12" and "0012" both read as 12, above 11. Ids 12 and "012" are equal,
// and list order is kept between them. A mark that is not a plain non-negative integer (7.0, "7",
// -1, -0, 1e1), or a damaged file, counts as first sight: nothing is shown and the highest id
// becomes the mark. A mark of 15 above the highest id 12 is never lowered.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeTable,
    ::testing::Values(
        NoticeCase{"FirstSight_ShowsNothingAndMarksTheHighest", std::nullopt,
                   R"({"id":"u1","noti":[{"id":"3"},{"id":"7"},{"id":"1"},{"id":"5"},{"id":"2"},{"id":"6"},{"id":"4"}]})",
                   at(12, 0), {}, R"({"u1":7})"},
        NoticeCase{"ThreeNew_OneEachInIdOrder", R"({"u1":10})",
                   R"({"id":"u1","noti":[{"id":"13","title":"셋","body":"c"},{"id":"11","title":"하나","body":"a"},
                       {"id":"12","title":"둘","body":"b"},{"id":"10","title":"old"}]})",
                   at(12, 0), {{"하나", "a"}, {"둘", "b"}, {"셋", "c"}}, R"({"u1":13})"},
        NoticeCase{"FourNew_OneSummary", R"({"u1":10})", kFourNew, at(12, 0),
                   {{"다온비 새 알림", "새 알림이 4개 있습니다. 알림함에서 확인하세요."}}, R"({"u1":14})"},
        NoticeCase{"AllRead_OnlyTheMarkMoves", R"({"u1":10})",
                   R"({"id":"u1","noti":[{"id":"12","read":true},{"id":"11","read":true}]})", at(12, 0), {},
                   R"({"u1":12})"},
        NoticeCase{"ReadNotBoolean_CountsUnread", R"({"u1":10})",
                   R"({"id":"u1","noti":[{"id":"11","read":"true","title":"t"}]})", at(12, 0), {{"t", ""}},
                   R"({"u1":11})"},
        NoticeCase{"MarkAboveHighest_NothingWritten", R"({ "u1" : 15 })",
                   R"({"id":"u1","noti":[{"id":"12"},{"id":"11"}]})", at(12, 0), {}, std::nullopt},
        NoticeCase{"MissingTitleNumericBody_Defaults", R"({"u1":10})",
                   R"({"id":"u1","noti":[{"id":"11","body":42}]})", at(12, 0), {{"다온비 알림", ""}}, R"({"u1":11})"},
        NoticeCase{"PlusAndZerosReadAsTwelve", R"({"u1":11})",
                   R"({"id":"u1","noti":[{"id":"+12","title":"a"},{"id":"0012","title":"b"}]})", at(12, 0),
                   {{"a", ""}, {"b", ""}}, R"({"u1":12})"},
        NoticeCase{"UnreadableIdsAreNeverNew", R"({"u1":0})",
                   R"({"id":"u1","noti":[{"id":"-3"},{"id":"1e3"},{"id":" 12"},{"id":12},{"id":"123456789012345678901"},
                       {"id":"+"},{"id":""},{"id":"5","title":"only"}]})",
                   at(12, 0), {{"only", ""}}, R"({"u1":5})"},
        NoticeCase{"EqualIdsKeepListOrder", R"({"u1":10})",
                   R"({"id":"u1","noti":[{"id":"12","title":"A"},{"id":"11","title":"first"},{"id":"012","title":"B"}]})",
                   at(12, 0), {{"first", ""}, {"A", ""}, {"B", ""}}, R"({"u1":12})"},
        NoticeCase{"QuietAcrossMidnight_At2330_NothingShownOrWritten", R"({"u1":10})",
                   R"({"id":"u1",)" + kQuiet + R"(,"noti":[{"id":"11"}]})", at(23, 30), {}, std::nullopt},
        NoticeCase{"QuietAcrossMidnight_At0759_Quiet", R"({"u1":10})",
                   R"({"id":"u1",)" + kQuiet + R"(,"noti":[{"id":"11"}]})", at(7, 59), {}, std::nullopt},
        NoticeCase{"QuietEnds_At0800_SummaryShown", R"({"u1":10})",
                   R"({"id":"u1",)" + kQuiet + R"(,"noti":[{"id":"14"},{"id":"13"},{"id":"12"},{"id":"11"}]})",
                   at(8, 0), {{"다온비 새 알림", "새 알림이 4개 있습니다. 알림함에서 확인하세요."}}, R"({"u1":14})"},
        NoticeCase{"QuietStarts_At2200", R"({"u1":10})", R"({"id":"u1",)" + kQuiet + R"(,"noti":[{"id":"11"}]})",
                   at(22, 0), {}, std::nullopt},
        NoticeCase{"BeforeQuiet_At2159_Shown", R"({"u1":10})",
                   R"({"id":"u1",)" + kQuiet + R"(,"noti":[{"id":"11","title":"t"}]})", at(21, 59), {{"t", ""}},
                   R"({"u1":11})"},
        NoticeCase{"DaytimeQuiet_EndIsNotQuiet", R"({"u1":10})",
                   R"({"id":"u1","notify":{"quiet":{"on":true,"from":"09:00","to":"17:00"}},"noti":[{"id":"11","title":"t"}]})",
                   at(17, 0), {{"t", ""}}, R"({"u1":11})"},
        NoticeCase{"DaytimeQuiet_StartIsQuiet", R"({"u1":10})",
                   R"({"id":"u1","notify":{"quiet":{"on":true,"from":"09:00","to":"17:00"}},"noti":[{"id":"11"}]})",
                   at(9, 0), {}, std::nullopt},
        NoticeCase{"EqualBounds_NeverQuiet", R"({"u1":10})",
                   R"({"id":"u1","notify":{"quiet":{"on":true,"from":"09:00","to":"09:00"}},"noti":[{"id":"11","title":"t"}]})",
                   at(9, 0), {{"t", ""}}, R"({"u1":11})"},
        NoticeCase{"ToWithoutColon_NoQuiet", R"({"u1":10})",
                   R"({"id":"u1","notify":{"quiet":{"on":true,"from":"22:00","to":"0800"}},"noti":[{"id":"11","title":"t"}]})",
                   at(23, 30), {{"t", ""}}, R"({"u1":11})"},
        NoticeCase{"OnAsText_NoQuiet", R"({"u1":10})",
                   R"({"id":"u1","notify":{"quiet":{"on":"true","from":"22:00","to":"08:00"}},"noti":[{"id":"11","title":"t"}]})",
                   at(23, 30), {{"t", ""}}, R"({"u1":11})"},
        NoticeCase{"NoNoti_FirstSightMarksZero", std::nullopt, R"({"id":"u1"})", at(12, 0), {}, R"({"u1":0})"},
        NoticeCase{"NoNoti_MarkZero_NothingWritten", R"({"u1":0})", R"({"id":"u1","noti":"none"})", at(12, 0), {},
                   std::nullopt},
        NoticeCase{"NumericUserId_EmptyKey", R"({"u1":3})", R"({"id":42,"noti":[{"id":"8"}]})", at(12, 0), {},
                   R"({"":8,"u1":3})"},
        NoticeCase{"FloatMark_CountsAsNone", R"({"u1":7.0})", R"({"id":"u1","noti":[{"id":"9"},{"id":"8"}]})",
                   at(12, 0), {}, R"({"u1":9})"},
        NoticeCase{"TextMark_CountsAsNone", R"({"u1":"7"})", R"({"id":"u1","noti":[{"id":"9"}]})", at(12, 0), {},
                   R"({"u1":9})"},
        NoticeCase{"NegativeMark_CountsAsNone", R"({"u1":-1})", R"({"id":"u1","noti":[{"id":"9"}]})", at(12, 0), {},
                   R"({"u1":9})"},
        NoticeCase{"SignedZeroMark_CountsAsNone", R"({"u1":-0})", R"({"id":"u1","noti":[{"id":"9"}]})", at(12, 0),
                   {}, R"({"u1":9})"},
        NoticeCase{"ExponentMark_CountsAsNone", R"({"u1":1e1})", R"({"id":"u1","noti":[{"id":"9"}]})", at(12, 0),
                   {}, R"({"u1":9})"},
        NoticeCase{"ArrayFile_TreatedAsDamaged", R"([1,2])", R"({"id":"u1","noti":[{"id":"9"}]})", at(12, 0), {},
                   R"({"u1":9})"},
        NoticeCase{"NullFile_Empty", "null", R"({"id":"u1","noti":[{"id":"9"}]})", at(12, 0), {}, R"({"u1":9})"},
        NoticeCase{"NotJsonFile_Empty", "{\"u1\":", R"({"id":"u1","noti":[{"id":"9"}]})", at(12, 0), {},
                   R"({"u1":9})"},
        NoticeCase{"OtherUsersKept", R"({"zed":{"x":1},"u1":10,"a":5})",
                   R"({"id":"u1","noti":[{"id":"11","title":"t"}]})", at(12, 0), {{"t", ""}},
                   R"({"a":5,"u1":11,"zed":{"x":1}})"},
        NoticeCase{"HugeIdsAsMarks", R"({"u1":18446744073709551614})",
                   R"({"id":"u1","noti":[{"id":"18446744073709551615","title":"max"}]})", at(12, 0), {{"max", ""}},
                   R"({"u1":18446744073709551615})"}),
    [](const auto& test_case) { return test_case.param.name; });

// Notices held back during quiet hours wait rather than being lost. At 23:30 and 03:00 nothing is
// shown and the mark stays 10. At 08:00 both show in id order and the mark becomes 12.
TEST_F(Notices, QuietHoursLaterShowWhatWaited) {
  put_seen(R"({"u1":10})");
  const std::string user = R"({"id":"u1",)" + kQuiet + R"(,"noti":[{"id":"12","title":"b"},{"id":"11","title":"a"}]})";
  check(user, at(23, 30));
  check(user, at(3, 0));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(seen(), R"({"u1":10})");
  check(user, at(8, 0));
  EXPECT_THAT(shown(), ElementsAreArray(Shown{{"a", ""}, {"b", ""}}));
  EXPECT_EQ(seen(), R"({"u1":12})");
  // Shown once only.
  check(user, at(9, 0));
  // Still two, since the 09:00 check finds nothing above mark 12.
  EXPECT_EQ(shown().size(), 2u);
}

// The clock is called zero times without quiet hours and once when they are on.
TEST_F(Notices, LocalTimeIsReadOnlyForQuietHoursInForce) {
  put_seen(R"({"u1":10})");
  int asked = 0;
  const auto now = [&asked] {
    ++asked;
    return at(12, 0);
  };
  qv::check_notifications_at(t->handle(), Json::parse(R"({"id":"u1","noti":[{"id":"11"}]})"), now);
  EXPECT_EQ(asked, 0);
  qv::check_notifications_at(
      t->handle(), Json::parse(R"({"id":"u1",)" + kQuiet + R"(,"noti":[{"id":"12"}]})"), now);
  EXPECT_EQ(asked, 1);
}

// With no byte writable, the mark stays at 10, so the same notice is shown on both checks.
TEST_F(Notices, FailedWriteShowsAgainNextTime) {
  put_seen(R"({"u1":10})");
  const std::string user = R"({"id":"u1","noti":[{"id":"11","title":"t"}]})";
  {
    // No byte may be written to any file; reading works.
    qv::test::FileSizeLimit nothing(0);
    check(user);
    check(user);
  }
  EXPECT_THAT(shown(), ElementsAreArray(Shown{{"t", ""}, {"t", ""}}));
  EXPECT_EQ(seen(), R"({"u1":10})");
}

// The one case on the real clock: the minutes of the day in the zone TZ names. The zones
// are POSIX texts, so no zone files are needed: Seoul's time (UTC+9, no summer time), a
// half-hour zone and one west of UTC.
TEST(LocalMinutesNow, FollowsTheLocalTimeZone) {
  // east follows the POSIX TZ sign reversed: "KST-9" is 540 minutes ahead, "<-0330>3:30" is 210
  // behind.
  struct Zone {
    const char* tz;
    std::int64_t east;  // minutes ahead of UTC
  };
  const auto minutes_at = [](std::time_t when, std::int64_t east) {
    // Adding 1440 before the second modulo keeps a negative remainder in range: -110 becomes 1330.
    return static_cast<std::uint32_t>(((when / 60 + east) % 1440 + 1440) % 1440);
  };
  for (const auto& [tz, east] : {Zone{"KST-9", 540}, Zone{"<+0530>-5:30", 330}, Zone{"<-0330>3:30", -210}}) {
    SCOPED_TRACE(tz);
    // Sets TZ, and tzset makes the C library re-read it before local_minutes_now runs.
    qv::test::ScopedEnv zone("TZ", tz);
    ::tzset();
    const std::time_t before = std::time(nullptr);
    const std::uint32_t now = qv::local_minutes_now();
    const std::time_t after = std::time(nullptr);
    // A minute may turn between the two readings.
    EXPECT_THAT(now, AnyOf(minutes_at(before, east), minutes_at(after, east)));
  }
  ::tzset();
}

// ---- the readers --------------------------------------------------------------------------

TEST(ParseHhmm, Table) {
  // Each side may have one plus sign and leading zeros, with no range check, so "24:00" gives 1440
  // and "7:60" gives 480. The wrapping cases: 71582788 × 60 = 4294967280, plus 15 gives
  // 4294967295, and plus 16 wraps to 0. 71582789 × 60 wraps to 44. 4294967295 × 60 wraps to 2^32 −
  // 60 = 4294967236.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"7:5", 425u},
      {"+7:+5", 425u},
      {"22:00", 1320u},
      {"00:00", 0u},
      {"0007:0005", 425u},
      {"24:00", 1440u},
      {"7:60", 480u},
      {":30", std::nullopt},
      {"07:", std::nullopt},
      {"0730", std::nullopt},
      {"7:5:0", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {"++7:5", std::nullopt},
      {"-1:00", std::nullopt},
      {" 7:05", std::nullopt},
      {"7:05 ", std::nullopt},
      {"7:0x5", std::nullopt},
      {"4294967296:0", std::nullopt},  // 2^32 does not fit
      {"0:4294967296", std::nullopt},
      {"0:4294967295", 4294967295u},
      // Hours × 60 + minutes wraps in 32 bits.
      {"4294967295:0", 4294967236u},
      {"71582788:15", 4294967295u},
      {"71582788:16", 0u},
      {"71582789:0", 44u},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(qv::parse_hhmm(text), expected) << '"' << text << '"';
}

TEST(NoticeIds, NumericIdTable) {
  // Only a string id counts: one optional plus sign, then digits that fit in 64 bits. Anything
  // else reads 0, including 2^64 (18446744073709551616), a numeric 12 and a missing id.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {R"({"id":"12"})", 12},
      {R"({"id":"+12"})", 12},
      {R"({"id":"0012"})", 12},
      {R"({"id":"0"})", 0},
      {R"({"id":"18446744073709551615"})", 18446744073709551615ull},
      {R"({"id":"18446744073709551616"})", 0},
      {R"({"id":"-3"})", 0},
      {R"({"id":"1e3"})", 0},
      {R"({"id":" 12"})", 0},
      {R"({"id":"12 "})", 0},
      {R"({"id":"+"})", 0},
      {R"({"id":"-"})", 0},
      {R"({"id":"+-1"})", 0},
      {R"({"id":""})", 0},
      {R"({"id":12})", 0},
      {R"({"id":null})", 0},
      {R"({})", 0},
      {R"("12")", 0},
  };
  for (const auto& [item, expected] : cases) EXPECT_EQ(qv::noti_numeric_id(Json::parse(item)), expected) << item;
}

// The highest id counts read notices too, so it is 9. A non-array reads 0. New means unread with
// an id strictly above the mark. The comparison is strict less-than on numeric ids.
TEST(NoticeIds, NewComparedAndHighest) {
  const Json list = Json::parse(R"([{"id":"5"},{"id":"9","read":true},{"id":"x"},{"id":"7","read":false}])");
  EXPECT_EQ(qv::max_noti_id(list), 9u);
  EXPECT_EQ(qv::max_noti_id(Json::array()), 0u);
  EXPECT_EQ(qv::max_noti_id(Json::parse(R"({"id":"5"})")), 0u);
  EXPECT_TRUE(qv::is_new_notification(list[0], 4));
  EXPECT_FALSE(qv::is_new_notification(list[0], 5));
  EXPECT_FALSE(qv::is_new_notification(list[1], 0));  // read
  EXPECT_FALSE(qv::is_new_notification(list[2], 0));  // id 0 is never above a mark
  EXPECT_TRUE(qv::is_new_notification(list[3], 6));
  EXPECT_TRUE(qv::cmp_noti_id(list[0], list[3]));
  EXPECT_FALSE(qv::cmp_noti_id(list[3], list[0]));
  EXPECT_FALSE(qv::cmp_noti_id(list[0], list[0]));
}

}  // namespace

// Which addresses stay in window "main" and what reaches the system's opener.
#include "src/navigation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/constants.hpp"
#include "fw/fake.hpp"
#include "src/log.hpp"
#include "tests/support/test_app.hpp"

namespace {

using qv::test::url;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The site's hosts as the parser sees SITE_URL, worked out here on their own.
const std::string& www() {
  static const std::string host = *url(std::string(qv::SITE_URL)).host();
  return host;
}
const std::string& bare() {
  static const std::string host = www().substr(www().find('.') + 1);
  return host;
}

// Checks IN_APP_HOSTS against the expected table. It compares the exact count, then the scheme,
// value and whole_address of each row in order, so adding, removing or reordering a row fails
// here.
TEST(InAppHosts, TheRowsInTheirOrder) {
  struct Row {
    std::string scheme, value;
    bool whole;
  };
  // whole is true only for the about:blank row, where value is the entire address rather than a
  // host compared against the parsed host.
  const std::vector<Row> expected = {
      {"http", "qvapp.localhost", false},      {"qvapp", "localhost", false},
      {"https", bare(), false},                {"https", "nid.naver.com", false},
      {"https", www(), false},                 {"https", "kauth.kakao.com", false},
      {"https", "accounts.kakao.com", false},  {"https", "accounts.google.com", false},
      {"about", "about:blank", true},
  };
  // ASSERT rather than EXPECT, so the loop below never indexes past the shorter of the two
  // vectors.
  ASSERT_EQ(qv::IN_APP_HOSTS.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Failures are labelled with a 1-based row number.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(qv::IN_APP_HOSTS[i].scheme, expected[i].scheme);
    EXPECT_EQ(qv::IN_APP_HOSTS[i].value, expected[i].value);
    EXPECT_EQ(qv::IN_APP_HOSTS[i].whole_address, expected[i].whole);
  }
  // The bundle rows are the two forms of the origin pages are served under.
  EXPECT_EQ(url(std::string(qv::BUNDLE_ORIGIN)).scheme(), qv::IN_APP_HOSTS[1].scheme);
  // Ties the two bundle rows to the constants the pages are served from. Row 1 must match
  // BUNDLE_ORIGIN's scheme and host, and row 0 the host of fw::kBundleHttpOrigin.
  EXPECT_EQ(*url(std::string(qv::BUNDLE_ORIGIN)).host(), qv::IN_APP_HOSTS[1].value);
  EXPECT_EQ(*url(std::string(fw::kBundleHttpOrigin)).host(), qv::IN_APP_HOSTS[0].value);
}

// One address with its two expected outcomes, shared by both navigation tests below.
struct Case {
  std::string address;
  bool stays;       // the navigation goes ahead in the window
  // openable is independent of stays. For an address that stays, it only matters when a new window
  // is asked for.
  bool openable;    // http, https or mailto: what the opener is handed when refused
};

std::vector<Case> cases() {
  const std::string& w = www();
  const std::string& b = bare();
  return {
      // The bundle, both forms.
      {"qvapp://localhost/index.html", true, false},
      {"qvapp://localhost/c/salary?a=1#r", true, false},
      {"http://qvapp.localhost/", true, true},
      {"http://qvapp.localhost:1430/index.html", true, true},
      {"http://user:pw@qvapp.localhost/", true, true},
      {"https://qvapp.localhost/", false, true},
      {"qvapp://other/index.html", false, false},
      {"qvapp://LocalHost/", false, false},  // a custom scheme keeps the host's case
      {"qvapp://localhost.evil/", false, false},
      // The website.
      {"https://" + w + "/", true, true},
      {"https://" + w + "/c/salary?gross=3000000#result", true, true},
      {"https://" + w + ":8443/x", true, true},
      {"https://member:secret@" + w + "/", true, true},
      {"https://" + b + "/", true, true},
      {"https://WWW." + b + "/UPPER", true, true},
      {"https://" + w + "./", false, true},
      {"https://" + b + "./", false, true},
      {"http://" + w + "/", false, true},
      {"http://" + b + "/", false, true},
      {"https://x" + w + "/", false, true},
      {"https://" + w + ".evil.example/", false, true},
      {"https://evil.example/?next=https://" + w + "/", false, true},
      {"https://" + w + "@evil.example/", false, true},
      // Sign-in hosts over https only.
      {"https://nid.naver.com/oauth2.0/authorize", true, true},
      {"https://kauth.kakao.com/oauth/authorize?client_id=1", true, true},
      {"https://accounts.kakao.com/login", true, true},
      {"https://accounts.google.com/o/oauth2/v2/auth", true, true},
      {"https://ACCOUNTS.GOOGLE.COM/", true, true},
      {"http://accounts.google.com/", false, true},
      {"https://naver.com/", false, true},
      {"https://kakao.com/", false, true},
      {"https://accounts.google.co.kr/", false, true},
      {"https://myaccount.google.com/", false, true},
      // The empty page, whole only.
      {"about:blank", true, false},
      {"about:blank#top", false, false},
      {"about:blank?x=1", false, false},
      {"about:srcdoc", false, false},
      // Other schemes never stay, and only mail goes to the opener.
      {"mailto:help@" + b, false, true},
      {"file:///etc/passwd", false, false},
      {"data:text/html,<p>hi</p>", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://" + w + "/", false, false},
      {"ipc://localhost/get_snapshot", false, false},
      {"blob:https://" + w + "/1234", false, false},
  };
}

// Each test gets a fresh fake app whose backend records opener calls and opened addresses.
class Navigation : public ::testing::Test {
 protected:
  fw::fake::TestApp t{fw::fake::test_context(std::string(qv::IDENTIFIER))};
};

// For every case, the pure check and the handler must both return stays. A refused, openable
// address must reach the opener exactly once, and every other address must not reach it at all.
TEST_F(Navigation, StaysOrGoesToTheBrowser) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.address);
    const fw::Url target = url(c.address);
    EXPECT_EQ(qv::is_in_app_url(target), c.stays);

    // Only the call log is cleared per row. opened_urls keeps growing across rows, which is why
    // sizes are compared against before.
    t.backend().clear_calls();
    const auto before = t.backend().opened_urls().size();
    EXPECT_EQ(qv::handle_navigation(t.handle(), target), c.stays);
    const auto opened = t.backend().opened_urls();
    if (!c.stays && c.openable) {
      ASSERT_EQ(opened.size(), before + 1);
      // The expected value is target.str(), the parser's serialisation, not the literal text of
      // the row.
      EXPECT_EQ(opened.back(), target.str()) << "the opener gets the whole serialised address";
    } else {
      EXPECT_EQ(opened.size(), before);
      // A dropped address must not even attempt open_url; recording nothing is not enough.
      EXPECT_THAT(t.backend().calls("open_url"), IsEmpty());
    }
  }
}

// handle_new_window must return Deny for every row, including pages that would stay in the window.
TEST_F(Navigation, ANewWindowIsNeverMadeAndOnlyWebAndMailAddressesOpen) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.address);
    const fw::Url target = url(c.address);
    fw::NewWindowRequest request{"_blank"};
    const auto before = t.backend().opened_urls().size();
    // The app's own pages too: a second window is not offered.
    EXPECT_EQ(qv::handle_new_window(t.handle(), target, request), fw::NewWindowResponse::Deny);
    const auto opened = t.backend().opened_urls();
    if (c.openable) {
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), target.str());
    } else {
      EXPECT_EQ(opened.size(), before);
    }
  }
}

// Each opener failure must yield exactly one warning, and both handlers must still refuse.
TEST_F(Navigation, AnOpenerFailureIsOneWarningAndTheNavigationStaysRefused) {
  auto seen = qv::log::capture();
  // Arms a failure for the next open_url call. The second attempt arms its own.
  t.backend().fail_next("open_url", "no program for this address");
  const fw::Url target = url("https://example.com/a?b=1");
  EXPECT_FALSE(qv::handle_navigation(t.handle(), target));
  t.backend().fail_next("open_url", "launch failed");
  fw::NewWindowRequest request;
  EXPECT_EQ(qv::handle_new_window(t.handle(), url("mailto:a@b.c"), request), fw::NewWindowResponse::Deny);

  // Each line carries the level, the logger with its ::desktop target, the full address and the
  // opener's message after a colon.
  EXPECT_THAT(seen.lines(),
              ElementsAre("[warning] [quorvel_desktop_lib::desktop] 브라우저로 열지 못함 https://example.com/a?b=1: "
                          "no program for this address",
                          "[warning] [quorvel_desktop_lib::desktop] 브라우저로 열지 못함 mailto:a@b.c: launch failed"));
  // Failed attempts add nothing to opened_urls.
  EXPECT_THAT(t.backend().opened_urls(), IsEmpty());

  // An address that is dropped unopened logs nothing.
  seen.clear();
  // A file address is dropped before the opener is called, so there is no warning and no third
  // open_url call.
  qv::open_in_browser(t.handle(), url("file:///etc/passwd"));
  EXPECT_THAT(seen.lines(), IsEmpty());
  // Still two: the two failed attempts, since this test never clears the call log.
  EXPECT_THAT(t.backend().calls("open_url"), testing::SizeIs(2));
}

}  // namespace

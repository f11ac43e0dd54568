#include "fw/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Opt = std::optional<std::string>;
constexpr std::nullopt_t none = std::nullopt;

struct Case {
  std::string input;
  std::string str;
  std::string scheme;
  Opt host;
  std::optional<std::uint16_t> port;
  std::string path;
  Opt query;
  Opt fragment;
  std::string origin;
};

void expect_parts(const Case& c) {
  SCOPED_TRACE(c.input);
  auto url = fw::Url::parse(c.input);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->str(), c.str);
  EXPECT_EQ(url->scheme(), c.scheme);
  EXPECT_EQ(url->host(), c.host);
  EXPECT_EQ(url->port(), c.port);
  EXPECT_EQ(url->path(), c.path);
  EXPECT_EQ(url->query(), c.query);
  EXPECT_EQ(url->fragment(), c.fragment);
  EXPECT_EQ(url->origin(), c.origin);
  // What we write reads back as itself.
  auto again = fw::Url::parse(url->str());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->str(), url->str());
}

TEST(UrlParse, AddressesTheNavigationPolicySees) {
  const std::vector<Case> cases = {
      {"https://WWW.QUORVEL.COM/a?b#c", "https://www.quorvel.com/a?b#c", "https", "www.quorvel.com", none, "/a", "b",
       "c", "https://www.quorvel.com"},
      {"https://www.quorvel.com.:443/", "https://www.quorvel.com./", "https", "www.quorvel.com.", none, "/", none,
       none, "https://www.quorvel.com."},
      {"https://www.quorvel.com:8443/x", "https://www.quorvel.com:8443/x", "https", "www.quorvel.com", 8443, "/x",
       none, none, "https://www.quorvel.com:8443"},
      {"https://quorvel.com", "https://quorvel.com/", "https", "quorvel.com", none, "/", none, none,
       "https://quorvel.com"},
      {"http://qvapp.localhost:1234/", "http://qvapp.localhost:1234/", "http", "qvapp.localhost", 1234, "/", none,
       none, "http://qvapp.localhost:1234"},
      {"http://www.quorvel.com:80/", "http://www.quorvel.com/", "http", "www.quorvel.com", none, "/", none, none,
       "http://www.quorvel.com"},
      {"qvapp://localhost/", "qvapp://localhost/", "qvapp", "localhost", none, "/", none, none, "qvapp://localhost"},
      {"qvapp://localhost/index.html", "qvapp://localhost/index.html", "qvapp", "localhost", none, "/index.html", none,
       none, "qvapp://localhost"},
      {"qvapp://other/", "qvapp://other/", "qvapp", "other", none, "/", none, none, "qvapp://other"},
      {"QVAPP://LocalHost", "qvapp://LocalHost", "qvapp", "LocalHost", none, "", none, none, "qvapp://LocalHost"},
      {"ipc://localhost:8080/cmd", "ipc://localhost:8080/cmd", "ipc", "localhost", 8080, "/cmd", none, none,
       "ipc://localhost:8080"},
      {"about:blank", "about:blank", "about", none, none, "blank", none, none, "null"},
      {"about:blank#x", "about:blank#x", "about", none, none, "blank", none, "x", "null"},
      {"about:blank?x", "about:blank?x", "about", none, none, "blank", "x", none, "null"},
      {"mailto:a@b.c", "mailto:a@b.c", "mailto", none, none, "a@b.c", none, none, "null"},
      {"file:///etc/passwd", "file:///etc/passwd", "file", "", none, "/etc/passwd", none, none, "null"},
      {"file://localhost/etc", "file:///etc", "file", "", none, "/etc", none, none, "null"},
      {"file://Server/share", "file://server/share", "file", "server", none, "/share", none, none, "null"},
      {"data:text/html,hi", "data:text/html,hi", "data", none, none, "text/html,hi", none, none, "null"},
      {"https://nid.naver.com/oauth", "https://nid.naver.com/oauth", "https", "nid.naver.com", none, "/oauth", none,
       none, "https://nid.naver.com"},
      {"javascript:alert(1)", "javascript:alert(1)", "javascript", none, none, "alert(1)", none, none, "null"},
  };
  for (const auto& c : cases) expect_parts(c);
}

TEST(UrlParse, NormalisesLikeABrowser) {
  const std::vector<Case> cases = {
      // Stripped ends, tabs and line breaks dropped.
      {" \x01https://a.b/p\tq\n?x\r ", "https://a.b/pq?x", "https", "a.b", none, "/pq", "x", none, "https://a.b"},
      // Back-slashes and missing slashes in special addresses.
      {"http:\\\\Host\\a\\b", "http://host/a/b", "http", "host", none, "/a/b", none, none, "http://host"},
      {"https:example.com", "https://example.com/", "https", "example.com", none, "/", none, none,
       "https://example.com"},
      // Dot segments, also percent-encoded ones.
      {"https://a/b/../c/./d", "https://a/c/d", "https", "a", none, "/c/d", none, none, "https://a"},
      {"https://a/b/..", "https://a/", "https", "a", none, "/", none, none, "https://a"},
      {"https://a/%2e%2E/x/%2e", "https://a/x/", "https", "a", none, "/x/", none, none, "https://a"},
      // Percent-encoding per component; existing escapes stay.
      {"https://a/\xC3\xA4 b%41?q=a b'#f g`", "https://a/%C3%A4%20b%41?q=a%20b%27#f%20g%60", "https", "a", none,
       "/%C3%A4%20b%41", "q=a%20b%27", "f%20g%60", "https://a"},
      {"foo://h/?q='", "foo://h/?q='", "foo", "h", none, "/", "q='", none, "foo://h"},
      // Hosts: percent-decoded, IPv4 forms normalised, IPv6 kept.
      {"https://%77ww.Quorvel.com/", "https://www.quorvel.com/", "https", "www.quorvel.com", none, "/", none, none,
       "https://www.quorvel.com"},
      {"http://127.1/", "http://127.0.0.1/", "http", "127.0.0.1", none, "/", none, none, "http://127.0.0.1"},
      {"http://0x7f.0.0.1./", "http://127.0.0.1/", "http", "127.0.0.1", none, "/", none, none, "http://127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "http", "[::1]", 8080, "/", none, none, "http://[::1]:8080"},
      {"http://[FE80::1]/", "http://[fe80::1]/", "http", "[fe80::1]", none, "/", none, none, "http://[fe80::1]"},
      // Ports: empty and default ones vanish, leading zeros go.
      {"http://a:/", "http://a/", "http", "a", none, "/", none, none, "http://a"},
      {"wss://a:00443/", "wss://a/", "wss", "a", none, "/", none, none, "wss://a"},
      {"ws://a:443/", "ws://a:443/", "ws", "a", 443, "/", none, none, "ws://a:443"},
      // Non-special addresses without an authority.
      {"foo:/bar/../baz", "foo:/baz", "foo", none, none, "/baz", none, none, "null"},
      {"foo:/.//bar", "foo:/.//bar", "foo", none, none, "//bar", none, none, "null"},
      {"foo:", "foo:", "foo", none, none, "", none, none, "null"},
      {"foo:///x", "foo:///x", "foo", "", none, "/x", none, none, "null"},
  };
  for (const auto& c : cases) expect_parts(c);
}

TEST(UrlParse, UserInformation) {
  struct UserCase {
    std::string input, username, password, host, str;
  };
  const std::vector<UserCase> cases = {
      {"https://user:pw@www.quorvel.com:8443/x", "user", "pw", "www.quorvel.com",
       "https://user:pw@www.quorvel.com:8443/x"},
      {"https://a@b@host/", "a%40b", "", "host", "https://a%40b@host/"},
      {"https://a:b:c@host/", "a", "b%3Ac", "host", "https://a:b%3Ac@host/"},
      {"https://:pw@host/", "", "pw", "host", "https://:pw@host/"},
      {"https://@host/", "", "", "host", "https://host/"},
      {"qvapp://u@Host/", "u", "", "Host", "qvapp://u@Host/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = fw::Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->username(), c.username);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->str(), c.str);
    EXPECT_EQ(url->host(), Opt(c.host));
    // The origin never carries user information.
    EXPECT_EQ(url->origin().find('@'), std::string::npos);
  }
}

TEST(UrlParse, RefusesWhatCannotBeRead) {
  struct BadCase {
    std::string input, reason;
  };
  const std::vector<BadCase> cases = {
      {"", "no scheme"},
      {"   ", "no scheme"},
      {"www.quorvel.com", "no scheme"},
      {"//host/x", "no scheme"},
      {"1http://a/", "no scheme"},
      {"ht tp://a/", "no scheme"},
      {"https://", "host is empty"},
      {"https://?x", "host is empty"},
      {"ws://#f", "host is empty"},
      {"http:", "host is empty"},
      {"https://:443/", "port without a host"},
      {"qvapp://:80/", "port without a host"},
      {"http://user:secret@/", "user information without a host"},
      {"https://host:65536/", "port is above 65535"},
      {"https://host:99999999999999999999/", "port is above 65535"},
      {"https://host:12a/", "port is not a number"},
      {"https://host:-1/", "port is not a number"},
      {"https://exa mple.com/", "not allowed"},
      {"https://a<b/", "not allowed"},
      {"https://a%2fb/", "not allowed"},
      {"file://host:80/x", "not allowed"},
      {"qvapp://ho st/", "not allowed"},
      {"https://m\xC3\xBCnchen.de/", "not ASCII"},
      {"http://[::1/", "closing bracket"},
      {"http://[::1]x/", "closing bracket"},
      {"http://[::zz]/", "not allowed"},
      {"http://[]/", "no colon"},
      {"http://1.2.3.4.5/", "more than four parts"},
      {"http://256.0.0.1/", "above 255"},
      {"http://1.2.3.256/", "out of range"},
      {"http://1..2/", "no number"},
      {"http://0x7g.1/", "no number"},
  };
  for (const auto& c : cases) {
    auto url = fw::Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << "accepted \"" << c.input << "\" as " << url->str();
    EXPECT_NE(url.error().find(c.reason), std::string::npos) << c.input << ": " << url.error();
    EXPECT_EQ(url.error().find("secret"), std::string::npos) << "error repeats the password";
  }
}

TEST(UrlCompare, EqualityIsTheSerialisedForm) {
  struct Pair {
    std::string a, b;
    bool equal;
  };
  const std::vector<Pair> pairs = {
      {"https://WWW.quorvel.com", "https://www.quorvel.com/", true},
      {"https://www.quorvel.com:443/", "https://www.quorvel.com/", true},
      {"https://www.quorvel.com./", "https://www.quorvel.com/", false},
      {"about:blank", "about:blank#", false},
      {"qvapp://Localhost/", "qvapp://localhost/", false},
  };
  for (const auto& p : pairs) {
    auto a = fw::Url::parse(p.a);
    auto b = fw::Url::parse(p.b);
    ASSERT_TRUE(a && b) << p.a << " / " << p.b;
    EXPECT_EQ(*a == *b, p.equal) << a->str() << " vs " << b->str();
  }
}

}  // namespace

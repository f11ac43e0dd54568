#include "fw/hand_over.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fw::HandOver;
using fw::HandOverRead;
using State = HandOverRead::State;

std::string u32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string text(const std::string& bytes) { return u32(static_cast<std::uint32_t>(bytes.size())) + bytes; }

std::string message(const std::vector<std::string>& texts) {
  std::string payload;
  for (const std::string& t : texts) payload += text(t);
  return u32(static_cast<std::uint32_t>(payload.size())) + payload;
}

void expect_same(const HandOver& actual, const HandOver& expected) {
  EXPECT_EQ(actual.cwd, expected.cwd);
  EXPECT_EQ(actual.args, expected.args);
  EXPECT_EQ(actual.activation_token, expected.activation_token);
}

TEST(HandOver, WireFormat) {
  // Without a token the message is what earlier versions sent and read; the token is one
  // more text that such a reader takes for an argument.
  EXPECT_EQ(fw::encode_hand_over({"/home/u", {"quorvel", ""}, ""}), message({"/home/u", "quorvel", ""}));
  EXPECT_EQ(fw::encode_hand_over({"/", {"quorvel"}, "abc_TIME9"}),
            message({"/", "quorvel", std::string("\0activation-token=abc_TIME9", 27)}));
}

TEST(HandOver, WhatIsSentArrives) {
  const std::vector<HandOver> cases = {
      {"/", {}, ""},
      {"", {"quorvel"}, ""},
      {"/srv/다온비", {"quorvel", "https://example.org/?a=1&b", "", "--x=\x7f\xff"}, "d7c6e0b2f3a14e8c9b5d"},
      {"/tmp", {"quorvel", "=activation-token=x"}, "launcher-4021-host-quorvel-0_TIME123456"},
      {"/", {"quorvel"}, "다온비-5_TIME7"},
      {"/", {"quorvel"}, std::string(1024, 't')},
  };
  for (const HandOver& sent : cases) {
    SCOPED_TRACE(sent.cwd + " / " + sent.activation_token);
    const HandOverRead read = fw::read_hand_over(fw::encode_hand_over(sent));
    ASSERT_EQ(read.state, State::Complete);
    expect_same(read.message, sent);
  }
}

TEST(HandOver, TokensNoDesktopMakesAreDropped) {
  const std::vector<std::string> unusable = {
      "line\nbreak", "esc\x1b[5m", std::string("nul\0byte", 8), "del\x7f", "bad\xc3(utf8", std::string(1025, 't'),
  };
  for (const std::string& token : unusable) {
    SCOPED_TRACE(token);
    const HandOverRead read = fw::read_hand_over(fw::encode_hand_over({"/", {"quorvel", "x"}, token}));
    ASSERT_EQ(read.state, State::Complete);
    expect_same(read.message, {"/", {"quorvel", "x"}, ""});
  }
  EXPECT_FALSE(fw::usable_activation_token(""));
}

TEST(HandOver, NamedValuesOfLaterVersionsAreSkipped) {
  const HandOverRead read = fw::read_hand_over(message({"/", "quorvel", std::string("\0future=1", 9),
                                                        std::string("\0no equals sign", 15),
                                                        std::string("\0activation-token=tok", 21), "last"}));
  ASSERT_EQ(read.state, State::Complete);
  expect_same(read.message, {"/", {"quorvel", "last"}, "tok"});
}

TEST(HandOver, PartsAndBrokenMessages) {
  const std::string whole = fw::encode_hand_over({"/home/u", {"quorvel", "a"}, "tok"});
  for (std::size_t size = 0; size < whole.size(); ++size)
    EXPECT_EQ(fw::read_hand_over(whole.substr(0, size)).state, State::Incomplete) << size;
  EXPECT_EQ(fw::read_hand_over(whole).state, State::Complete);

  const std::vector<std::pair<const char*, std::string>> broken = {
      {"no working folder", u32(0)},
      {"a text longer than the message", u32(6) + u32(5) + "ab"},
      {"a length cut short", u32(6) + text("a") + "x"},
      {"bigger than any start of ours", u32(fw::kMaxHandOver + 1)},
  };
  for (const auto& [name, bytes] : broken) EXPECT_EQ(fw::read_hand_over(bytes).state, State::Invalid) << name;
}

}  // namespace

// The message a later start of the program hands to the running one: its working folder,
// its arguments and the token with which the desktop lets the running program raise its
// window for that start. Portable; every backend's single instance speaks it.
//
// On the wire: a 4-byte big-endian length, then that many bytes holding texts, each a
// 4-byte big-endian length and its bytes: the working folder first, then the arguments,
// then named values. A named value is a text that starts with a NUL byte, which no
// argument can hold: NUL, the name, '=', the value. A reader that knows no named values
// takes them for arguments, and a message without them is a start that brought no token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;
  // A Wayland activation token or an X11 startup-notification id; empty when the start
  // was given none, or none that a desktop could have made.
  std::string activation_token;
};

// A hand-over bigger than this is no start of ours.
inline constexpr std::size_t kMaxHandOver = 1 << 20;

// The whole message, length first.
std::string encode_hand_over(const HandOver& hand_over);

// What the bytes received so far hold.
struct HandOverRead {
  enum class State { Incomplete, Complete, Invalid };
  State state = State::Incomplete;
  HandOver message;  // when Complete
};
HandOverRead read_hand_over(std::string_view received);

// True for a text that can be an activation token: 1 to 1024 bytes of UTF-8 without
// control characters. Desktops make short printable tokens; anything else is dropped.
bool usable_activation_token(std::string_view token);

}  // namespace fw

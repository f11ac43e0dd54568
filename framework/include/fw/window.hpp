// Windows with one web view each, found by label at every use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fw/types.hpp"
#include "fw/url.hpp"

namespace fw {

class AppHandle;
class Backend;

// A start page: a path of the bundle ("index.html") or an address outside it.
struct BundlePage {
  std::string path;
};
using StartPage = std::variant<BundlePage, Url>;

struct NewWindowRequest {
  std::string frame_name;  // what the page asked for, for handlers that care
};

// True lets the navigation proceed, false cancels it.
using NavigationHandler = std::function<bool(const Url& target)>;

// A host whose pages a window's top frame shows: scheme and host compared whole, any port,
// user information, path, query or fragment.
struct PageHost {
  std::string scheme;
  std::string host;
};
// The only answer a handler can give is the refusal: no window is created.
enum class NewWindowResponse { Deny };
using NewWindowHandler = std::function<NewWindowResponse(const Url& target, NewWindowRequest& request)>;

struct WindowSettings {
  std::string label;
  StartPage start;
  std::string init_script;  // top-level frame only
  // Navigations inside a page's frames are the page's own affair: only the top frame's
  // reach on_navigation. The engine lets the top frame load pages of these hosts and holds
  // every other top-frame load back before it reaches the network, for on_navigation to
  // decide. Without hosts the engine cannot tell the frames apart, and every navigation of
  // every frame is offered to on_navigation.
  std::vector<PageHost> top_frame_hosts;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  // The title of the save dialog that asks where a download goes: only one that the top
  // frame starts from a page and an address of top_frame_hosts (never the bundle's), and
  // only once the user has chosen. Every other download is cancelled before anything is
  // written, and so is every download of a window without this title.
  std::string save_dialog_title;
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
};

// A cheap handle of a window; usable from any thread. Requests made off the event-loop
// thread are carried to it; the ones that need an answer wait for it on the calling
// thread, which must then not be the event-loop thread.
class Window {
 public:
  Window(std::shared_ptr<Backend> backend, std::string label);

  const std::string& label() const { return label_; }

  Result<> minimize() const;
  Result<> unminimize() const;
  Result<> show() const;
  Result<> set_focus() const;
  Result<> hide() const;
  Result<> navigate(const Url& target) const;
  Result<> eval(std::string script) const;
  Result<Url> url() const;
  Result<std::vector<Cookie>> cookies_for_url(const Url& address) const;

 private:
  std::shared_ptr<Backend> backend_;
  std::string label_;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Other };
  Kind kind = Kind::Other;

  // Close requests only: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;

}  // namespace fw

// A small program on the GTK backend for the facilities test: it builds tray icons, grabs
// Ctrl+Shift+Space, and shows dialogs and notifications on request. It reports what the
// backend hands it, one line each on standard output, and takes requests on standard input:
//   dialog <tag>\t<title>\t<text>\t<ok label>\t<cancel label>   (an empty label: none)
//   dialog-on-loop                     asks for a dialog from the event-loop thread
//   notify <title>\t<body>
//   register                           registers Ctrl+Shift+Space once more
//   quit
// In the fields of a request a backslash followed by "n" stands for a line feed.
// Options: --no-tray (only the shortcut and the requests), --tag <text> (tray tooltips).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fw/app.hpp"
#include "fw/gtk.hpp"

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

template <class T>
std::string result_text(const fw::Result<T>& result) {
  return result ? "ok" : "error " + result.error();
}

// The fields of a request, split at tabs.
std::vector<std::string> split_tabs(const std::string& text) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t') {
      parts.emplace_back();
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      parts.back() += '\n';
      ++i;
    } else {
      parts.back() += text[i];
    }
  }
  return parts;
}

const char* kind_name(fw::TrayIconEvent::Kind kind) {
  switch (kind) {
    case fw::TrayIconEvent::Kind::Click: return "click";
    case fw::TrayIconEvent::Kind::DoubleClick: return "double";
    case fw::TrayIconEvent::Kind::Enter: return "enter";
    case fw::TrayIconEvent::Kind::Move: return "move";
    case fw::TrayIconEvent::Kind::Leave: return "leave";
  }
  return "?";
}

const char* button_name(fw::TrayIconEvent::Button button) {
  switch (button) {
    case fw::TrayIconEvent::Button::Left: return "left";
    case fw::TrayIconEvent::Button::Right: return "right";
    case fw::TrayIconEvent::Button::Middle: return "middle";
  }
  return "?";
}

// A 22×22 icon: a filled square with a darker border.
fw::Image probe_icon() {
  fw::Image image{22, 22, {}};
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const bool edge = x < 2 || y < 2 || x >= image.width - 2 || y >= image.height - 2;
      image.rgba.insert(image.rgba.end(), {std::uint8_t(edge ? 20 : 40), std::uint8_t(edge ? 60 : 140),
                                           std::uint8_t(edge ? 120 : 230), 255});
    }
  return image;
}

fw::TraySettings tray_settings(const fw::AppHandle& app, const std::string& id, const std::string& tooltip,
                               bool menu_on_left, std::vector<fw::MenuItem> items) {
  fw::TraySettings settings;
  settings.id = id;
  settings.tooltip = tooltip;
  settings.icon = probe_icon();
  if (auto menu = app.menu(std::move(items))) settings.menu = *menu;
  settings.menu_on_left_click = menu_on_left;
  settings.on_menu = [id](const fw::AppHandle&, const fw::MenuEvent& event) { say("menu " + id + " " + event.id); };
  settings.on_icon = [id](const fw::AppHandle&, const fw::TrayIconEvent& event) {
    std::string line = std::string("icon ") + id + " " + kind_name(event.kind);
    if (event.kind == fw::TrayIconEvent::Kind::Click || event.kind == fw::TrayIconEvent::Kind::DoubleClick)
      line += std::string(" ") + button_name(event.button) +
              (event.state == fw::TrayIconEvent::ButtonState::Down ? " down" : " up");
    say(line);
  };
  return settings;
}

fw::Result<> build_trays(const fw::AppHandle& app, const std::string& tag) {
  auto item = [&](const char* id, const char* label) {
    auto made = app.menu_item(id, label);
    if (!made) say("check item " + std::string(id) + " error " + made.error());
    return made.value_or(fw::MenuItem{});
  };
  std::vector<fw::MenuItem> items = {item("first", "첫째 항목"), item("second", "둘째_항목"),
                                     app.separator().value(), item("third", "셋째 항목")};
  if (auto ok = app.build_tray(tray_settings(app, "main", tag + " main", false, items)); !ok) return ok;
  if (auto ok = app.build_tray(tray_settings(app, "left", tag + " left", true, {item("only", "하나")})); !ok)
    return ok;

  // Requests the backend must refuse, each reported with its text.
  say("check empty-id " + result_text(app.menu_item("", "이름")));
  say("check empty-label " + result_text(app.menu_item("x", "")));
  say("check duplicate-id " +
      result_text(app.menu({item("same", "하나"), item("same", "둘")})));
  say("check same-tray-id " + result_text(app.build_tray(tray_settings(app, "main", "again", false, {}))));
  auto bad = tray_settings(app, "bad-icon", "bad", false, {});
  bad.icon->rgba.pop_back();
  say("check bad-icon " + result_text(app.build_tray(std::move(bad))));
  return {};
}

void serve_requests(fw::AppHandle app) {
  std::vector<std::thread> waiting;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "dialog") {
      const auto parts = split_tabs(rest);
      if (parts.size() != 5) {
        say("bad-request " + line);
        continue;
      }
      fw::MessageDialog dialog;
      dialog.title = parts[1];
      dialog.text = parts[2];
      if (!parts[3].empty()) dialog.ok_label = parts[3];
      if (!parts[4].empty()) dialog.cancel_label = parts[4];
      // Each dialog is waited for on its own thread, as the host's pool does.
      waiting.emplace_back([app, dialog, tag = parts[0]] {
        say("dialog " + tag + " " + (app.show_message_blocking(dialog) ? "true" : "false"));
      });
    } else if (command == "dialog-on-loop") {
      app.run_on_event_loop([app] {
        const bool answer = app.show_message_blocking(fw::MessageDialog{"loop", "on the loop", {}, {}, {}});
        say(std::string("dialog-on-loop ") + (answer ? "true" : "false"));
      });
    } else if (command == "notify") {
      const auto parts = split_tabs(rest);
      auto shown = app.notify(parts.empty() ? "" : parts[0], parts.size() > 1 ? parts[1] : "");
      say("notify " + result_text(shown));
    } else if (command == "register") {
      say("register " + result_text(app.register_shortcut({fw::kControl | fw::kShift, fw::Key::Space})));
    } else if (command == "quit") {
      break;
    } else {
      say("bad-request " + line);
    }
  }
  for (auto& thread : waiting) thread.detach();  // the process ends with its open dialogs
  app.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool with_tray = true;
  std::string tag = "probe";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-tray") with_tray = false;
    else if (arg == "--tag" && i + 1 < argc) tag = argv[++i];
  }

  fw::app_context context;
  context.config.product_name = "다온비";
  context.config.identifier = "com.quorvel.desktop.probe";

  auto built = fw::Builder(fw::gtk::make_backend())
                   .dialogs()
                   .notifications()
                   .setup([with_tray, tag](fw::App& app) -> fw::Result<> {
                     auto handle = app.handle();
                     if (with_tray)
                       if (auto ok = build_trays(handle, tag); !ok) return ok;
                     auto on_key = [](const fw::AppHandle&, const fw::Shortcut&, const fw::ShortcutEvent& event) {
                       say(event.state == fw::ShortcutEvent::State::Pressed ? "shortcut pressed" : "shortcut released");
                     };
                     if (auto ok = handle.add_global_shortcut_facility(on_key); !ok) return ok;
                     say("check second-install " + result_text(handle.add_global_shortcut_facility(on_key)));
                     say("register " + result_text(handle.register_shortcut({fw::kControl | fw::kShift, fw::Key::Space})));
                     std::thread(serve_requests, handle).detach();
                     say("ready");
                     return {};
                   })
                   .build(std::move(context));
  if (!built) {
    std::cerr << "facilities probe: " << built.error() << std::endl;
    return 1;
  }
  const int code = built->run();
  std::fflush(nullptr);
  // Dialog threads may still wait; nothing here needs an orderly teardown.
  std::_Exit(code);
}

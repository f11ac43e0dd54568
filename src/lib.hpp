// The host's start-up, its setup step, the page's commands, the site probe and the
// snapshot refresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/bundle.hpp"
#include "fw/app.hpp"
#include "fw/bridge.hpp"
#include "fw/window.hpp"
#include "src/wake.hpp"

namespace qv {

// ---- start-up ---------------------------------------------------------------------------

// The entry point's only call: builds the application on the GTK backend, runs its loop
// and ends the process with the loop's exit code. Never returns.
[[noreturn]] void run_app();

// The eight registrations of the start-up, in their order: single instance, dialogs,
// opener, notifications, updater, window events (through `window_events`, bound by the
// caller once the application is built), the command dispatcher and the setup step.
void register_app(fw::Builder& builder, const AppLink& window_events);

// Brings window "main" forward; the second start's arguments and folder are not used.
void on_second_instance(const fw::AppHandle& app, std::vector<std::string> args, std::string cwd);

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
using ContextBody = std::function<fw::app_context(const asset_bundle&)>;

// Runs `body` (context_thread_body unless told) on a new thread with an 8 MiB stack and
// waits for it. The error is the whole one-line message for standard error: the thread
// could not be made, or the body ended with an exception.
fw::Result<fw::app_context> context_thread(const asset_bundle& bundle, const ContextBody& body = {});

// ---- setup step -------------------------------------------------------------------------

// Hides the page's download offers once the document is parsed (top frame only).
inline constexpr std::string_view INIT_SCRIPT =
    "\n"
    "document.addEventListener('DOMContentLoaded', function () {\n"
    "  document.querySelectorAll('.desktopDl').forEach(function (el) { el.style.display = 'none'; });\n"
    "});\n";

// The title of the dialog that asks where a download from the site goes.
inline constexpr std::string_view SAVE_DIALOG_TITLE = "다른 이름으로 저장";

enum class StartMode { Online, Offline };

// "1" exactly forces offline without asking `probe`; anything else (unset included)
// asks it once.
StartMode decide_start_mode(std::optional<std::string_view> offline_env, const std::function<bool()>& probe);

// The window "main" on `start`; its two web-view handlers reach the opener through `app`.
fw::WindowSettings main_window_settings(const fw::AppHandle& app, fw::StartPage start);

// What the setup step asks and starts besides the window, tray and shortcut; every member
// must be set. The defaults are the real ones; tests put their own in.
struct StartWork {
  std::function<bool()> probe;                                     // site_reachable
  std::function<void(fw::AppHandle, WakeReceiver)> account;       // account_thread
  std::function<void(fw::AppHandle)> snapshot;                     // snapshot_thread
  std::function<void(const fw::AppHandle&, bool)> update_check;    // spawn_update_check
};
StartWork default_start_work();

// The setup step: mode, window, tray, shortcut, wake channel, background work.
fw::Result<> setup_app(fw::App& app);
fw::Result<> setup_app_with(fw::App& app, const StartWork& work);

// ---- page commands ----------------------------------------------------------------------

// The dispatcher of get_snapshot, load_local, save_local and site_online; false for any
// other name. site_online probes `origin` (SITE_ORIGIN for handle_invoke).
bool handle_invoke(const fw::AppHandle& app, fw::Invoke& call);
bool handle_invoke_at(const fw::AppHandle& app, fw::Invoke& call, std::string_view origin);

// Answers the probe's result through `responder` from the runtime; returns at once.
void site_online(const fw::AppHandle& app, const fw::Responder& responder, std::string_view origin);

// ---- site probe and snapshot refresh ----------------------------------------------------

// GET <origin>/healthz with a 3 s overall time-out: true on 2xx, false on anything else.
bool site_reachable();
bool site_reachable_at(std::string_view origin);

// GET <origin>/api/public/bootstrap (15 s) and store a usable answer as bootstrap.json;
// the outcome is only logged.
void fetch_snapshot(const fw::AppHandle& app);
void fetch_snapshot_from(const fw::AppHandle& app, std::string_view origin);

// The snapshot thread's body: one refresh, then the handle goes.
void snapshot_thread(fw::AppHandle app);

}  // namespace qv

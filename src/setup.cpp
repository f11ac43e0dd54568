// From the builder to a running host: the start-up's registrations, the configuration
// thread, and the setup step that makes the window and starts the background work.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "config/constants.hpp"
#include "src/account.hpp"
#include "src/desktop.hpp"
#include "src/lib.hpp"
#include "src/log.hpp"
#include "src/navigation.hpp"
#include "src/update.hpp"
#include "src/wake.hpp"

namespace qv {

// ---- start-up ---------------------------------------------------------------------------

void register_app(fw::Builder& builder, const AppLink& window_events) {
  // Each call returns the builder, so the registrations chain in the documented order; setup_app
  // runs only after build succeeds.
  builder.single_instance(on_second_instance)
      .dialogs()
      .opener()
      .notifications()
      .updater()
      .on_window_event(make_window_event_handler(window_events))
      .invoke_handler(handle_invoke)
      .setup(setup_app);
}

void on_second_instance(const fw::AppHandle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  show_main_window(app);
}

namespace {

// Shared by pointer with the configuration thread. It lives on the caller's stack, which stays
// valid because context_thread joins the thread before returning; an empty context marks failure.
struct ContextJob {
  const asset_bundle* bundle = nullptr;
  const ContextBody* body = nullptr;
  std::optional<fw::app_context> context;
  std::string error;
};

// For example, "a\r\nb" becomes "a  b": each line break is replaced rather than removed.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// An empty body falls back to context_thread_body. An exception leaves context unset and puts its
// text in error.
void* run_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context = *job->body ? (*job->body)(*job->bundle) : context_thread_body(*job->bundle);
  } catch (const std::exception& error) {
    job->error = error.what();
  } catch (...) {
    job->error = "알 수 없는 오류";
  }
  return nullptr;
}

std::string spawn_failure(int error) {
  return std::string("unable to create thread with 8MiB stack: ") + std::strerror(error);
}

}  // namespace

fw::Result<fw::app_context> context_thread(const asset_bundle& bundle, const ContextBody& body) {
  ContextJob job;
  job.bundle = &bundle;
  job.body = &body;

  // The stack size is set through raw pthreads because std::thread offers no way to choose it.
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return fw::fail(spawn_failure(error));
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
  if (error == 0) error = pthread_create(&thread, &attributes, run_context_job, &job);
  // The attributes are released whether or not creation succeeded; they were initialised above.
  pthread_attr_destroy(&attributes);
  if (error) return fw::fail(spawn_failure(error));
  // Nothing else runs meanwhile: the main thread only waits.
  pthread_join(thread, nullptr);

  // Even when an exception's text is empty, the message still carries its prefix.
  if (!job.context) return fw::fail(one_line("다온비 설정을 만드는 중에 실패했습니다: " + job.error));
  return std::move(*job.context);
}

// ---- setup step -------------------------------------------------------------------------

StartMode decide_start_mode(std::optional<std::string_view> offline_env, const std::function<bool()>& probe) {
  // For example, "1" gives Offline without probing, while "0", "true", an empty value or an unset
  // variable each run the probe exactly once.
  if (offline_env && *offline_env == "1") return StartMode::Offline;
  return probe() ? StartMode::Online : StartMode::Offline;
}

fw::WindowSettings main_window_settings(const fw::AppHandle& app, fw::StartPage start) {
  // The handlers live in the window, which the application owns: held weakly, so the
  // two do not keep each other alive.
  std::weak_ptr<fw::AppCore> core = app.core();
  fw::WindowSettings settings;
  settings.label = "main";
  settings.start = std::move(start);
  settings.init_script = std::string(INIT_SCRIPT);
  settings.top_frame_hosts = in_app_page_hosts();
  settings.on_navigation = [core](const fw::Url& target) {
    auto live = core.lock();
    // Once the application is gone, only in-app addresses are allowed and nothing is handed to the
    // browser.
    if (!live) return is_in_app_url(target);
    return handle_navigation(fw::AppHandle(std::move(live)), target);
  };
  settings.on_new_window = [core](const fw::Url& target, fw::NewWindowRequest& request) {
    auto live = core.lock();
    if (!live) return fw::NewWindowResponse::Deny;
    return handle_new_window(fw::AppHandle(std::move(live)), target, request);
  };
  settings.save_dialog_title = std::string(SAVE_DIALOG_TITLE);
  settings.title = std::string(PRODUCT_NAME);
  settings.inner_size = {1280, 860};
  settings.min_inner_size = {400, 600};
  return settings;
}

StartWork default_start_work() {
  return StartWork{
      .probe = site_reachable,
      .account = account_thread,
      .snapshot = snapshot_thread,
      .update_check = spawn_update_check,
  };
}

namespace {

template <class Body>
fw::Result<> spawn_detached(Body body) {
  try {
    // std::thread throws system_error when it cannot start; the thread is detached and never
    // joined.
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return fw::fail(std::string("failed to spawn thread: ") + error.what());
  }
}

}  // namespace

fw::Result<> setup_app(fw::App& app) { return setup_app_with(app, default_start_work()); }

fw::Result<> setup_app_with(fw::App& app, const StartWork& work) {
  std::optional<std::string_view> offline_env;
  if (const char* value = std::getenv("QUORVEL_OFFLINE")) offline_env = value;
  const bool online = decide_start_mode(offline_env, work.probe) == StartMode::Online;
  log::lib().info("다온비 연결 확인: {}", online ? "온라인" : "오프라인");

  fw::StartPage start = fw::BundlePage{"index.html"};
  // When offline, the window starts on the bundle's index.html.
  if (online) start = parse_fixed_address(SITE_URL, "SITE_URL 형식");

  const fw::AppHandle handle = app.handle();
  // Each failure returns from setup at once, skipping the later steps: a tray failure, for
  // example, leaves the window made but sets up no shortcut and starts no thread.
  if (auto made = handle.create_window(main_window_settings(handle, std::move(start))); !made) return made;
  if (auto tray = build_tray(handle); !tray) return tray;
  if (auto keys = setup_global_shortcut(handle); !keys) return keys;

  WakeChannel channel = wake_channel();
  // The sender is stored process-wide, while the receiver moves into the account thread's closure.
  store_wake_sender(channel.sender);

  // The closure is mutable because calling it moves the receiver out.
  auto account = [body = work.account, handle, receiver = std::move(channel.receiver)]() mutable {
    body(handle, std::move(receiver));
  };
  if (auto started = spawn_detached(std::move(account)); !started) return started;

  // In offline mode only the account thread runs; the snapshot refresh and the update check start
  // only when online.
  if (online) {
    if (auto started = spawn_detached([body = work.snapshot, handle] { body(handle); }); !started) return started;
    work.update_check(handle, false);
  }
  return {};
}

}  // namespace qv

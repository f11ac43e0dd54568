// The process start: the GTK backend, the embedded bundle, the loop, and the end.
#include "src/lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fw/gtk.hpp"
#include "src/log.hpp"
#include "src/wake.hpp"

namespace qv {

namespace {

void flush_logs() {
  for (spdlog::logger* logger : {&log::lib(), &log::store(), &log::account(), &log::desktop(), &log::update()})
    logger->flush();
  std::fflush(nullptr);
}

// Background threads may still be running: the end skips static destructors, which
// could race them.
[[noreturn]] void end_process(int code) {
  flush_logs();
  std::_Exit(code);
}

[[noreturn]] void fatal(std::string_view message) {
  flush_logs();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  end_process(EXIT_FAILURE);
}

}  // namespace

void run_app() {
  fw::Builder builder(fw::gtk::make_backend());
  AppLink window_events;
  register_app(builder, window_events);

  auto context = context_thread(embedded_bundle());
  if (!context) fatal(context.error());

  auto app = builder.build(std::move(*context));
  if (!app) fatal("다온비 앱을 시작하지 못했습니다: " + app.error());
  window_events.bind(app->handle());

  end_process(app->run());
}

}  // namespace qv

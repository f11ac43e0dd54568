// The page's four commands. The file commands run to their end on the thread that
// delivers the call; site_online answers later from the runtime.
#include <string>
#include <utility>

#include "config/constants.hpp"
#include "fw/runtime.hpp"
#include "src/lib.hpp"
#include "src/store.hpp"

namespace qv {

namespace {

void answer_text(const fw::Responder& responder, fw::Result<std::optional<std::string>> text) {
  if (!text)
    responder.reject(text.error());
  else if (!*text)
    responder.resolve(nullptr);
  else
    responder.resolve_string(std::move(**text));
}

// The page's promise of one site_online call. It must settle even when the runtime drops
// the task without starting it (it is shutting down): one that did not answer answers
// false as it goes. A coroutine's parameters go with its frame, started or not.
class ProbeAnswer {
 public:
  explicit ProbeAnswer(fw::Responder responder) : responder_(std::move(responder)) {}
  ProbeAnswer(ProbeAnswer&& other) noexcept : responder_(std::exchange(other.responder_, {})) {}
  ProbeAnswer& operator=(ProbeAnswer&&) = delete;
  ~ProbeAnswer() { responder_.resolve(false); }
  void give(bool reachable) const { responder_.resolve(reachable); }

 private:
  fw::Responder responder_;
};

// Holds the runtime, not the application: a task that held the last handle would tear the
// runtime down on one of its own threads. The runtime outlives the tasks it runs.
fw::Task<void> probe_and_answer(fw::Runtime& runtime, ProbeAnswer answer, std::string origin) {
  auto probe = runtime.blocking([origin] { return site_reachable_at(origin); });
  auto reachable = co_await probe;
  // A probe that ended abnormally counts as unreachable.
  answer.give(reachable.has_value() && *reachable);
}

}  // namespace

void site_online(const fw::AppHandle& app, const fw::Responder& responder, std::string_view origin) {
  fw::Runtime& runtime = app.runtime();
  runtime.spawn(probe_and_answer(runtime, ProbeAnswer(responder), std::string(origin)));
}

bool handle_invoke(const fw::AppHandle& app, fw::Invoke& call) { return handle_invoke_at(app, call, SITE_ORIGIN); }

bool handle_invoke_at(const fw::AppHandle& app, fw::Invoke& call, std::string_view origin) {
  const std::string& name = call.command;
  if (name == "get_snapshot") {
    answer_text(call.responder, get_snapshot(app));
  } else if (name == "load_local") {
    answer_text(call.responder, load_local(app));
  } else if (name == "save_local") {
    auto data = call.string_arg("data");
    if (!data) {
      call.responder.reject(data.error());
      return true;
    }
    if (auto saved = save_local(app, *data); !saved)
      call.responder.reject(saved.error());
    else
      call.responder.resolve(nullptr);
  } else if (name == "site_online") {
    site_online(app, call.responder, origin);
  } else {
    return false;
  }
  return true;
}

}  // namespace qv

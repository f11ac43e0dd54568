// The site probe and the baseline-snapshot refresh. Each request makes its own client.
#include <chrono>
#include <string>

#include "config/constants.hpp"
#include "fw/http.hpp"
#include "src/lib.hpp"
#include "src/log.hpp"
#include "src/store.hpp"

namespace qv {

namespace {

constexpr std::chrono::seconds kProbeTimeout{3};
constexpr std::chrono::seconds kSnapshotTimeout{15};
// The snapshot body is capped at 10 MiB through body_limit.
constexpr std::size_t kSnapshotLimit = 10'485'760;

// Only 200–299 counts: 204 passes, while 301 or 404 does not.
bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

bool site_reachable() { return site_reachable_at(SITE_ORIGIN); }

bool site_reachable_at(std::string_view origin) {
  fw::http::Request request;
  request.url = std::string(origin) + "/healthz";
  request.timeout = kProbeTimeout;
  // The start-up waits for this answer: its head is all we need.
  request.read_body = false;
  auto response = fw::http::send(request);
  // A transport failure such as a time-out gives an empty Result, so the answer is false without
  // any status being read.
  return response && is_success(response->status);
}

void fetch_snapshot(const fw::AppHandle& app) { fetch_snapshot_from(app, SITE_ORIGIN); }

void fetch_snapshot_from(const fw::AppHandle& app, std::string_view origin) {
  fw::http::Request request;
  request.url = std::string(origin) + "/api/public/bootstrap";
  request.timeout = kSnapshotTimeout;
  request.body_limit = kSnapshotLimit;
  auto response = fw::http::send(request);
  if (!response) {
    log::lib().warn("기준값 스냅샷을 받지 못함: {}", response.error());
    return;
  }
  if (!is_success(response->status)) {
    log::lib().warn("기준값 스냅샷 응답 {}", fw::http::status_text(response->status));
    return;
  }
  auto text = response->text();
  // A body that cannot be read as text becomes the save error, so a single warning covers both
  // failures.
  auto saved = text ? save_snapshot(app, *text) : fw::Result<>(fw::fail(text.error()));
  if (saved)
    log::lib().info("기준값 스냅샷 저장");
  else
    log::lib().warn("기준값 스냅샷 저장 실패: {}", saved.error());
}

// The handle is taken by value and released when the refresh returns.
void snapshot_thread(fw::AppHandle app) { fetch_snapshot(app); }

}  // namespace qv

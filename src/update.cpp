// The update check: ask the updater facility, offer what it found, install on "설치".
// Dialogs are waited for on the runtime's blocking pool, so no worker waits for the user.
#include "src/update.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/constants.hpp"
#include "fw/dialog.hpp"
#include "src/log.hpp"

namespace qv {

namespace {

std::string dialog_title() { return std::string(PRODUCT_NAME) + " 업데이트"; }

// How a check ended, apart from failures.
enum class Outcome { UpToDate, Declined, Installed };

fw::Task<fw::Result<Outcome>> check_and_offer(fw::AppHandle app, fw::Result<fw::UpdaterSettings> settings) {
  if (!settings) co_return fw::fail(settings.error());
  auto updater = fw::Updater::build(app, std::move(*settings));
  if (!updater) co_return fw::fail(updater.error());

  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) co_return fw::fail(checked.error());
  if (!*checked) co_return Outcome::UpToDate;
  const fw::UpdateOffer& offer = **checked;

  // Asked for automatic checks too: a newer version is always offered.
  std::string question =
      fmt::format("새 버전 {}이(가) 나왔습니다. 지금 설치할까요?\n지금 쓰는 버전은 {}입니다.", offer.version,
                  offer.current_version);
  auto asking = app.runtime().blocking([app, question] { return ask_install_update(app, question); });
  auto answer = co_await asking;
  if (!answer) co_return fw::fail(answer.error());
  // Declining is remembered nowhere: the next check asks again.
  if (!*answer) co_return Outcome::Declined;

  auto installing = updater->download_and_install(offer);
  auto installed = co_await std::move(installing);
  if (!installed) co_return fw::fail(installed.error());
  co_return Outcome::Installed;
}

fw::Task<void> run_check(fw::AppHandle app, bool manual, fw::Result<fw::UpdaterSettings> settings) {
  fw::Result<Outcome> outcome = fw::fail(std::string());
  try {
    auto attempt = check_and_offer(app, std::move(settings));
    outcome = co_await std::move(attempt);
  } catch (...) {
    outcome = fw::fail(fw::detail::describe_exception(std::current_exception()));
  }

  if (!outcome) {
    log::update().warn("업데이트 확인 실패: {}", outcome.error());
    if (manual) {
      auto shown = show_update_message(
          app, fmt::format("업데이트를 확인하지 못했습니다. 인터넷 연결을 확인해 주세요.\n({})", outcome.error()));
      co_await std::move(shown);
    }
    co_return;
  }
  switch (*outcome) {
    case Outcome::UpToDate: {
      log::update().info("최신 버전입니다");
      if (manual) {
        auto shown = show_update_message(app, format_up_to_date_text(app.package().version));
        co_await std::move(shown);
      }
      break;
    }
    case Outcome::Declined:
      break;
    case Outcome::Installed:
      // The new executable is in place; a Windows installer start never comes back here.
      app.restart();
  }
}

}  // namespace

void spawn_update_check(const fw::AppHandle& app, bool manual) { app.runtime().spawn(run_update_check(app, manual)); }

fw::Task<void> run_update_check(fw::AppHandle app, bool manual) {
  return run_check(app, manual, fw::Updater::settings_from(app));
}

fw::Task<void> run_update_check(fw::AppHandle app, bool manual, fw::UpdaterSettings settings) {
  return run_check(app, manual, std::move(settings));
}

std::string format_up_to_date_text(const fw::SemVer& version) {
  return fmt::format("지금 쓰는 {} 이(가) 최신 버전입니다.", version.str());
}

fw::Task<void> show_update_message(fw::AppHandle app, std::string text) {
  auto showing = app.runtime().blocking([app, text] {
    fw::MessageDialog dialog;
    dialog.title = dialog_title();
    dialog.text = text;
    dialog.kind = fw::MessageDialog::Kind::Info;
    app.show_message_blocking(std::move(dialog));  // OK or not, nothing follows from it
  });
  auto shown = co_await showing;
  (void)shown;  // a failed box is not the caller's concern
}

bool ask_install_update(const fw::AppHandle& app, const std::string& question) {
  fw::MessageDialog dialog;
  dialog.title = dialog_title();
  dialog.text = question;
  dialog.kind = fw::MessageDialog::Kind::Info;
  dialog.ok_label = "설치";
  dialog.cancel_label = "나중에";
  return app.show_message_blocking(std::move(dialog));
}

}  // namespace qv

// The update check and its dialogs.
#pragma once

#include <string>

#include "fw/app.hpp"
#include "fw/runtime.hpp"
#include "fw/semver.hpp"
#include "fw/updater.hpp"

namespace qv {

void spawn_update_check(const fw::AppHandle& app, bool manual);
fw::Task<void> run_update_check(fw::AppHandle app, bool manual);
// The same check with the updater settings given rather than read from the configuration.
fw::Task<void> run_update_check(fw::AppHandle app, bool manual, fw::UpdaterSettings settings);
std::string format_up_to_date_text(const fw::SemVer& version);

// The plain message box: waited for on the blocking pool; whatever happens to it is ignored.
fw::Task<void> show_update_message(fw::AppHandle app, std::string text);
// The question box; blocks its thread until closed. True only for "설치".
bool ask_install_update(const fw::AppHandle& app, const std::string& question);

}  // namespace qv

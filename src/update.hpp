// The update check and its dialogs.
#pragma once

#include <string>

#include "fw/app.hpp"
#include "fw/runtime.hpp"
#include "fw/semver.hpp"

namespace qv {

void spawn_update_check(const fw::AppHandle& app, bool manual);
fw::Task<void> run_update_check(fw::AppHandle app, bool manual);
std::string format_up_to_date_text(const fw::SemVer& version);

}  // namespace qv

// The logging facade: one named logger per target, one shared stderr sink.
#pragma once

#include <spdlog/spdlog.h>

namespace qv::log {

spdlog::logger& lib();      // quorvel_desktop_lib
spdlog::logger& store();    // quorvel_desktop_lib::store
spdlog::logger& account();  // quorvel_desktop_lib::account
spdlog::logger& desktop();  // quorvel_desktop_lib::desktop
spdlog::logger& update();   // quorvel_desktop_lib::update

}  // namespace qv::log

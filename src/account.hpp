// Following the account signed in on the website.
#pragma once

#include "fw/app.hpp"
#include "src/wake.hpp"

namespace qv {

void account_thread(fw::AppHandle app, WakeReceiver wake);

}  // namespace qv

// The Linux backend: GTK 3 and WebKitGTK 4.1 on the GLib main loop.
#pragma once

#include <memory>

#include "fw/backend.hpp"

namespace fw::gtk {

std::shared_ptr<Backend> make_backend();

}  // namespace fw::gtk

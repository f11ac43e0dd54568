// Opens an address with the desktop's default program for its scheme: GIO hands the
// address itself to the program registered for it, with no shell and no command line
// built from the text.
#include <string>

#include <gio/gio.h>

#include "gtk_backend.hpp"

namespace fw::gtk {

Result<> GtkBackend::open_url(const std::string& address) {
  if (address.empty()) return fail("no address to open");
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "cannot open " + address;
  if (error) g_error_free(error);
  return fail(std::move(text));
}

}  // namespace fw::gtk

// The reference for the start-up benchmark: the least a WebKitGTK program does to show the
// front end. One 1280x860 window whose web view loads qvapp://localhost/index.html, the
// qvapp scheme answering files of the front-end folder straight from disk. No bridge, no
// tray, no policy header, no bundle: whatever the host costs beyond this is its overhead.
//
// usage: startup_minimal_window <front-end folder>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

std::filesystem::path g_root;

const char* content_type(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  if (!decoded) return fail(request, "bad path");
  const std::filesystem::path relative = std::filesystem::path(decoded).relative_path();
  g_free(decoded);
  // Only files inside the folder: no segment may climb out of it.
  for (const auto& part : relative) {
    if (part == "..") return fail(request, "path outside the folder");
  }
  std::filesystem::path file = g_root / relative;
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) file /= "index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) {
    // The page's own routes fall back to the page, as the host does.
    file = g_root / "index.html";
    if (!g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) return fail(request, "not found");
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(file));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <front-end folder>\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  g_root = std::filesystem::canonical(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "cannot open the front-end folder %s: %s\n", argv[1], ec.message().c_str());
    return 2;
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "qvapp");
  webkit_web_context_register_uri_scheme(context, "qvapp", on_request, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qvapp://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

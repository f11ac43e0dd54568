// The reference for the start-up and bridge benchmarks: the least a WebKitGTK program does
// to show the front end. One 1280x860 window whose web view loads
// qvapp://localhost/index.html, the qvapp scheme answering files of the front-end folder
// straight from disk. No tray, no policy header, no bundle: whatever the host costs beyond
// this is its overhead.
//
// With --bridge it also carries page calls the way the host's bridge does (a page script
// POSTs JSON to the CORS-enabled ipc scheme with a key header), but answers them without
// decoding anything: save_local keeps the request body as it came and stores the `data`
// member's bytes, as they came, the way any crash-safe save must (a temporary file, fsync,
// rename, fsync of the folder, in $XDG_DATA_HOME/startup_minimal_window); load_local answers
// that member's bytes from memory (already the JSON string the host would send); every
// other call answers null.
//
// usage: startup_minimal_window <front-end folder> [--bridge]

#include <fcntl.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// ---- --bridge --------------------------------------------------------------------------

// The same transport as the host's page script: JSON body, content type and a key header,
// so the engine makes the same preflight and the same request.
constexpr const char* kBridgeScript = R"js((function () {
  if (window.hostBridge) return;
  function settle(response) {
    var ok = response.status === 200;
    return response.text().then(function (text) {
      var value = text === '' ? null : JSON.parse(text);
      if (ok) return value;
      throw value;
    });
  }
  function invoke(name, args) {
    return fetch('ipc://localhost/' + encodeURIComponent(String(name)), {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Bridge-Key': 'floor'},
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(settle);
  }
  Object.defineProperty(window, 'hostBridge', {value: Object.freeze({invoke: invoke})});
})();
)js";

constexpr std::string_view kDataHead = "{\"data\":";
std::string g_saved_body;  // the last save_local body, exactly as it came

// The `data` member's bytes of a save_local body, as they came; nothing for another body.
std::string_view data_member(std::string_view body) {
  if (!body.starts_with(kDataHead) || !body.ends_with('}')) return {};
  return body.substr(kDataHead.size(), body.size() - kDataHead.size() - 1);
}

// Replaces local.json in the floor's own folder as a crash-safe save does.
bool store_durably(std::string_view bytes) {
  const std::string folder = std::string(g_get_user_data_dir()) + "/startup_minimal_window";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return false;
  const std::string temp = folder + "/local.json.tmp", target = folder + "/local.json";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void answer(WebKitURISchemeRequest* request, guint status, std::string_view body, bool preflight) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "qvapp://localhost");
  soup_message_headers_append(headers, "Vary", "Origin");
  if (preflight) {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type, X-Bridge-Key");
    soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
  } else {
    soup_message_headers_append(headers, "Content-Type", "application/json");
    webkit_uri_scheme_response_set_content_type(response, "application/json");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A body past the first chunk gets room for the largest store's call at once, so it is not
// copied again as it grows.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char chunk[65536];
  gssize n;
  while ((n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0) {
    if (!body.empty() && body.size() + n > body.capacity())
      body.reserve(std::max<std::size_t>(16 << 20, 2 * body.capacity()));
    body.append(chunk, n);
  }
  g_object_unref(stream);
  return body;
}

void on_bridge_request(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) return answer(request, 204, {}, true);
  const std::string_view command = webkit_uri_scheme_request_get_path(request);
  std::string body = read_body(request);
  if (command == "/save_local") {
    g_saved_body = std::move(body);
    if (!store_durably(data_member(g_saved_body))) return answer(request, 400, "\"cannot store\"", false);
    return answer(request, 200, "null", false);
  }
  const std::string_view saved = data_member(g_saved_body);
  if (command == "/load_local" && !saved.empty()) return answer(request, 200, saved, false);
  answer(request, 200, "null", false);
}

void add_bridge(WebKitWebContext* context, WebKitUserContentManager* content) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qvapp");
  webkit_web_context_register_uri_scheme(context, "ipc", on_bridge_request, nullptr, nullptr);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool bridge = argc == 3 && std::string_view(argv[2]) == "--bridge";
  if (argc != 2 && !bridge) {
    std::fprintf(stderr, "usage: %s <front-end folder> [--bridge]\n", argv[0]);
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

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (bridge) add_bridge(context, content);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qvapp://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

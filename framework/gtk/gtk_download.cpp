// Downloads. Left to itself the engine saves whatever a page or any of its frames answers
// as a file, silently, into the download folder. Here a download is saved only when the
// window's top frame asks for it, from a page and an address of the window's hosts (the
// bundle's excepted), and only where the user chooses in a save dialog; it takes the
// chosen name only once it is complete. Every other download is cancelled before anything
// is written, and the window keeps its page.
//
// The engine tells the frames apart only when it asks about a response, so an answer it
// would save is decided there: the top frame's is let through to the dialog, a frame's is
// dropped. A download started by a link's download attribute comes without its frame: its
// address then has to be one of the window's hosts (a blob's is the address of the page
// that made it), which no frame from elsewhere can give such a link.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include "fw/file_name.hpp"
#include "fw/origin.hpp"
#include "gtk_impl.hpp"

namespace fw::gtk {

namespace {

constexpr std::string_view kUnnamed = "download";

bool is_bundle(const Url& address) {
  const auto& host = address.host();
  if (!host) return false;
  return (address.scheme() == kBundleScheme && *host == "localhost") ||
         (address.scheme() == "http" && *host == kBundleHttpHost);
}

// Where what `uri` names comes from: for a blob, the page that made it.
std::optional<Url> source_of(const char* uri) {
  if (!uri) return std::nullopt;
  auto address = Url::parse(uri);
  if (!address) return std::nullopt;
  if (address->scheme() != "blob") return *address;
  auto maker = Url::parse(address->path());
  if (!maker) return std::nullopt;
  return *maker;
}

// Whether the window may offer to save what `uri` names, as far as addresses tell.
bool may_save(const WindowEntry& entry, const char* uri) {
  if (entry.save_dialog_title.empty()) return false;
  if (auto shown = Url::parse(entry.shown_page); shown && is_bundle(*shown)) return false;
  auto source = source_of(uri);
  return source && !is_bundle(*source) && on_window_host(entry, *source);
}

// The engine's own test: the first part of Content-Disposition says "attachment".
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view disposition(value);
  disposition = disposition.substr(0, disposition.find(';'));
  const auto first = disposition.find_first_not_of(" \t\r\n\f");
  if (first == std::string_view::npos) return false;
  disposition = disposition.substr(first, disposition.find_last_not_of(" \t\r\n\f") - first + 1);
  constexpr std::string_view kAttachment = "attachment";
  return disposition.size() == kAttachment.size() &&
         g_ascii_strncasecmp(disposition.data(), kAttachment.data(), kAttachment.size()) == 0;
}

std::string download_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder && g_file_test(folder, G_FILE_TEST_IS_DIR)) return folder;
  return g_get_home_dir();
}

const char* request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// For the log.
std::string address_of(WebKitDownload* download) {
  const char* uri = request_uri(download);
  return uri ? uri : "(no address)";
}

// An accepted download on its way. The engine writes a hidden file beside the chosen one,
// and only a download that has finished whole takes the chosen name: a file that the user
// agreed to replace stays as it was when the download breaks off, and no part is left.
struct Saving {
  std::string part;
  std::string chosen;
  bool failed = false;
};

constexpr const char* kSavingKey = "fw-saving";

Saving* saving_of(WebKitDownload* download) {
  return static_cast<Saving*>(g_object_get_data(G_OBJECT(download), kSavingKey));
}

// A name in the chosen file's folder that nothing has: the engine creates it exclusively.
std::string part_beside(const std::string& chosen) {
  GCharPtr folder(g_path_get_dirname(chosen.c_str()));
  char name[48];
  std::snprintf(name, sizeof name, ".download-%08x%08x.part", g_random_int(), g_random_int());
  GCharPtr part(g_build_filename(folder.get(), name, nullptr));
  return part.get();
}

void save_to(WebKitDownload* download, std::string chosen) {
  auto saving = std::make_unique<Saving>(Saving{part_beside(chosen), std::move(chosen)});
  GCharPtr uri(g_filename_to_uri(saving->part.c_str(), nullptr, nullptr));
  if (!uri) {
    webkit_download_cancel(download);
    return;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  g_object_set_data_full(G_OBJECT(download), kSavingKey, saving.release(),
                         [](gpointer data) { delete static_cast<Saving*>(data); });
}

// One download waiting for the user's choice; holds the download and the dialog.
struct SaveQuestion {
  WebKitDownload* download;
  GtkFileChooserNative* dialog;
};

void on_save_answer(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveQuestion> question(static_cast<SaveQuestion*>(data));
  // An existing file can only have been chosen through the dialog's own question.
  GCharPtr path(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr);
  if (path)
    save_to(question->download, path.get());
  else
    webkit_download_cancel(question->download);
  g_object_unref(question->download);
  g_object_unref(question->dialog);
}

void ask_where(const WindowEntry& entry, WebKitDownload* download, const char* suggested) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(entry.save_dialog_title.c_str(), GTK_WINDOW(entry.window),
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, download_folder().c_str());
  gtk_file_chooser_set_current_name(chooser, plain_file_name(suggested ? suggested : "", kUnnamed).c_str());
  auto* question = new SaveQuestion{WEBKIT_DOWNLOAD(g_object_ref(download)), dialog};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_answer), question);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Once the answer is in, before anything is written: the question, or the end of it.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  WindowEntry* entry = view ? static_cast<GtkState*>(self)->find(view) : nullptr;
  WebKitURIResponse* response = webkit_download_get_response(download);
  // The answer may have come from elsewhere than the address asked for.
  if (entry && may_save(*entry, request_uri(download)) && response &&
      may_save(*entry, webkit_uri_response_get_uri(response)))
    ask_where(*entry, download, suggested);
  else
    webkit_download_cancel(download);
  return TRUE;  // decided here, now or once the user has chosen: never the engine's default
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  // The engine removes what it wrote.
  if (Saving* saving = saving_of(download)) saving->failed = true;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  std::fprintf(stderr, "download of %s failed: %s\n", address_of(download).c_str(), error ? error->message : "");
}

// Also after a failure, which comes first.
void on_download_finished(WebKitDownload* download, gpointer) {
  Saving* saving = saving_of(download);
  if (!saving || saving->failed) return;
  if (g_rename(saving->part.c_str(), saving->chosen.c_str()) != 0) {
    const int error = errno;
    std::fprintf(stderr, "download of %s: cannot move %s to %s: %s\n", address_of(download).c_str(),
                 saving->part.c_str(), saving->chosen.c_str(), g_strerror(error));
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
  WebKitWebView* view = webkit_download_get_web_view(download);
  WindowEntry* entry = view ? static_cast<GtkState*>(self)->find(view) : nullptr;
  if (!entry || !may_save(*entry, request_uri(download))) webkit_download_cancel(download);
}

}  // namespace

void GtkState::init_downloads() {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
}

bool decide_download_response(WindowEntry& entry, WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const bool top_frame = webkit_response_policy_decision_is_main_frame_main_resource(decision);
  // What the engine would save, and what the top frame cannot show, which a browser saves.
  const bool a_file = is_attachment(response) ||
                      (top_frame && !webkit_response_policy_decision_is_mime_type_supported(decision));
  if (!a_file) return false;
  if (top_frame && may_save(entry, webkit_uri_response_get_uri(response)))
    webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
  else
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return true;
}

}  // namespace fw::gtk

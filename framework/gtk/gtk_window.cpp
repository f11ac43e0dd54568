// Windows: a GtkWindow holding one WebKitWebView, found by label. Every GTK and WebKit
// call happens on the loop thread; requests from other threads are carried there, and
// the ones that need an answer wait for it on the calling thread.
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "fw/origin.hpp"
#include "gtk_impl.hpp"

namespace fw::gtk {

namespace {

// The error text that every window request returns for an unknown label.
std::string no_window(const std::string& label) { return "window `" + label + "` not found"; }

// A bundle page becomes kBundleOrigin, then a slash, then its path; a URL start page is used as
// written.
std::string start_address(const StartPage& start) {
  if (const auto* page = std::get_if<BundlePage>(&start)) return std::string(kBundleOrigin) + "/" + page->path;
  return std::get<Url>(start).str();
}

// The origin kept in allow_origin: the bundle origin for a bundled page, otherwise the start URL's
// own origin.
std::string start_origin(const StartPage& start) {
  if (std::holds_alternative<BundlePage>(start)) return std::string(kBundleOrigin);
  return std::get<Url>(start).origin();
}

// Example: a 16 by 16 image needs at least 1024 bytes; a zero size or fewer bytes give null and
// the window keeps no icon. The pixbuf holds its own reference to the bytes, so releasing ours
// keeps the pixels.
GdkPixbuf* pixbuf_of(const Image& image) {
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() < stride * image.height) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), stride * image.height);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Signal user data: each signal finds its window again by label, so a handler that runs after
// forget_window finds nothing.
struct Link {
  GtkState* impl;
  std::string label;
};

// Null once forget_window has removed the label.
WindowEntry* entry_of(gpointer data) {
  auto* link = static_cast<Link*>(data);
  return link->impl->find(link->label);
}

// Destroy notify for g_signal_connect_data: each connection owns its own Link and frees it when
// the connection goes.
void free_link(gpointer data, GClosure*) { delete static_cast<Link*>(data); }

// Connects one signal with a fresh Link; G_CALLBACK drops the type, so each callback must match
// its signal's signature.
template <class Callback>
void connect(gpointer instance, const char* signal, Callback callback, GtkState* impl,
             const std::string& label) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new Link{impl, label}, free_link,
                        static_cast<GConnectFlags>(0));
}

// Delivers one window event to the application's handler; gives the event back.
WindowEvent deliver_event(gpointer data, WindowEvent::Kind kind) {
  // Without a living application or a handler, the event comes back as built here.
  WindowEvent event;
  event.kind = kind;
  auto* link = static_cast<Link*>(data);
  auto app = link->impl->core();
  if (app && app->on_window_event) app->on_window_event(Window(app->backend, link->label), event);
  return event;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE keeps the window: the handler asked for it.
  return deliver_event(data, WindowEvent::Kind::CloseRequested).close_prevented ? TRUE : FALSE;
}

// FALSE lets GTK's own focus handling go on.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  deliver_event(data, WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  deliver_event(data, WindowEvent::Kind::Unfocused);
  return FALSE;
}

// Finds the entry by widget pointer, because the label is not needed to forget it.
void on_destroy(GtkWidget* window, gpointer data) { static_cast<Link*>(data)->impl->forget_window(window); }

// What the page asked for, as a parsed address. An empty target (a window without an
// address) is the empty page.
std::optional<Url> target_of(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !*uri) uri = "about:blank";
  auto url = Url::parse(uri);
  // An address that Url::parse rejects gives nullopt, which the callers treat as not allowed.
  if (!url) return std::nullopt;
  return *url;
}

// Nothing is offered when the target cannot be parsed or the window has no on_new_window handler.
void offer_new_window(WindowEntry& entry, WebKitNavigationAction* action) {
  auto url = target_of(webkit_navigation_action_get_request(action));
  if (!url || !entry.on_new_window) return;
  NewWindowRequest request;
  if (const char* name = webkit_navigation_action_get_frame_name(action)) request.frame_name = name;
  entry.on_new_window(*url, request);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  WindowEntry* entry = entry_of(data);
  // A view whose entry is gone gets WebKit's default decision.
  if (!entry) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a new window: the handler learns what was asked and the request ends here.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    offer_new_window(*entry, webkit_navigation_policy_decision_get_navigation_action(navigation));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Responses go to the download logic, whose answer says whether it made the decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return decide_download_response(*entry, WEBKIT_RESPONSE_POLICY_DECISION(decision)) ? TRUE : FALSE;
  // Any other decision type keeps WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // A redirect is noted with the view's current address and the new target before the target
  // itself is checked.
  if (webkit_navigation_action_is_redirect(action))
    note_redirect(*entry, webkit_web_view_get_uri(view), request ? webkit_uri_request_get_uri(request) : nullptr);
  auto url = target_of(request);
  // An address we cannot read is never loaded.
  const bool allow = url && navigation_allowed(*entry, *url);
  if (allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  // TRUE either way, since the decision was used or ignored here.
  return TRUE;
}

// WebKit reports the loads of the main frame only.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (WindowEntry* entry = entry_of(data)) note_top_frame_load(*entry, event, webkit_web_view_get_uri(view));
}

// TRUE when take_failed_top_frame_load takes the failure, which stops further handling of it,
// WebKit's own error page included.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  WindowEntry* entry = entry_of(data);
  return entry && take_failed_top_frame_load(*entry, uri) ? TRUE : FALSE;
}

// Script-opened windows (window.open) come here without a new-window decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  if (WindowEntry* entry = entry_of(data)) offer_new_window(*entry, action);
  // Returning null creates no view, so the script gets no window.
  return nullptr;
}

// alert, confirm, prompt and the leave-page question show nothing and answer no.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

// Every permission request is denied, and TRUE ends its handling here.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Heap-held promise that on_cookies or the not-found branch fulfils, while the asking thread waits
// on its future.
struct CookieWait {
  std::promise<Result<std::vector<Cookie>>> answer;
};

// Owns the CookieWait from here; both paths set the promise once, so the waiting thread always
// wakes.
void on_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieWait> wait(static_cast<CookieWait*>(data));
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    wait->answer.set_value(fail(std::string("cannot read the web view's cookies: ") + error->message));
    g_error_free(error);
    return;
  }
  std::vector<Cookie> cookies;
  for (GList* item = list; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    // A null domain or path becomes an empty string.
    const char* domain = soup_cookie_get_domain(cookie);
    const char* path = soup_cookie_get_path(cookie);
    cookies.push_back(Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie), domain ? domain : "",
                             path ? path : ""});
  }
  // The list and each SoupCookie are freed once their fields are copied.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  wait->answer.set_value(std::move(cookies));
}

}  // namespace

// ---- GtkState -----------------------------------------------------------------------------

Result<> GtkState::create_window(WindowSettings settings) {
  // All checks run before anything is built, so a failed check leaves no half-made window.
  if (settings.label.empty()) return fail("a window needs a label");
  if (find(settings.label)) return fail("a window labelled `" + settings.label + "` exists already");
  auto app = core();
  if (!app || !context) return fail("the web-view runtime is not running");

  auto entry = std::make_unique<WindowEntry>();
  entry->label = settings.label;
  entry->allow_origin = start_origin(settings.start);
  entry->start_address = start_address(settings.start);
  entry->top_frame_hosts = std::move(settings.top_frame_hosts);
  entry->on_navigation = std::move(settings.on_navigation);
  entry->on_new_window = std::move(settings.on_new_window);
  entry->save_dialog_title = std::move(settings.save_dialog_title);
  // The rules load or compile while the view is built, which takes longer.
  guard_top_frame(*entry);

  // The init script, when there is one, is added before the bridge and goes only into the top
  // frame; the bridge goes into every frame, both at document start.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!settings.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(settings.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitUserScript* bridge = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it now
  entry->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  // The view is the window's only child, so the window's default size is the inner size.
  if (settings.inner_size.width > 0 && settings.inner_size.height > 0)
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.inner_size.width),
                                static_cast<int>(settings.inner_size.height));
  // Either dimension above zero sets a size request on the view, with the other one asked as
  // given, possibly zero.
  if (settings.min_inner_size.width > 0 || settings.min_inner_size.height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(settings.min_inner_size.width),
                                static_cast<int>(settings.min_inner_size.height));
  // The application's default icon is set when it converts; the window takes its own reference.
  if (app->context.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*app->context.default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Each Link copies the label, so the connections do not depend on the entry's string.
  const std::string& label = entry->label;
  connect(window, "delete-event", on_delete, this, label);
  connect(window, "focus-in-event", on_focus_in, this, label);
  connect(window, "focus-out-event", on_focus_out, this, label);
  connect(window, "destroy", on_destroy, this, label);
  connect(view, "decide-policy", on_decide_policy, this, label);
  connect(view, "load-changed", on_load_changed, this, label);
  connect(view, "load-failed", on_load_failed, this, label);
  connect(view, "create", on_create, this, label);
  connect(view, "script-dialog", on_script_dialog, this, label);
  connect(view, "permission-request", on_permission_request, this, label);

  {
    // labels mirrors the keys of windows under a lock, so has_window can answer on any thread
    // without the loop.
    std::lock_guard lock(labels_mutex);
    labels.insert(label);
  }
  // made refers to the entry now owned by windows.
  WindowEntry& made = *windows.emplace(label, std::move(entry)).first->second;
  gtk_widget_show_all(GTK_WIDGET(view));
  // While the top-frame rules are still loading, the window stays hidden and is marked to be shown
  // later.
  if (made.rules_wait) {
    made.shows_with_start_page = true;
    return {};
  }
  made.load_start_page();
  gtk_widget_show(window);
  return {};
}

// Shows a window still waiting for its start page, once only; show and hide clear the flag
// themselves instead.
void WindowEntry::show_waiting() {
  if (!shows_with_start_page) return;
  shows_with_start_page = false;
  gtk_widget_show(window);
}

// Linear search by widget pointer; the label leaves labels before the entry is erased, and a
// window not in the map changes nothing.
void GtkState::forget_window(GtkWidget* window) {
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->second->window != window) continue;
    {
      std::lock_guard lock(labels_mutex);
      labels.erase(it->first);
    }
    windows.erase(it);
    return;
  }
}

// ---- GtkBackend: windows --------------------------------------------------------------

namespace {

// Runs a window operation on the loop. On the loop it runs now and its result counts;
// from elsewhere the label is checked here and the operation is carried over, its own
// failure (the window went meanwhile) ignored like any window request's.
Result<> window_request(GtkBackend& backend, GtkState& impl, const std::string& label,
                        std::function<void(WindowEntry&)> operation) {
  // The check uses labels, which any thread can read, so an unknown window fails at once even off
  // the loop.
  if (!backend.has_window(label)) return fail(no_window(label));
  if (backend.on_event_loop_thread()) {
    WindowEntry* entry = impl.find(label);
    if (!entry) return fail(no_window(label));
    operation(*entry);
    return {};
  }
  // impl is captured by reference and the label by copy, so impl must outlive the posted task.
  backend.post([&impl, label, operation = std::move(operation)] {
    if (WindowEntry* entry = impl.find(label)) operation(*entry);
  });
  return {};
}

}  // namespace

Result<> GtkBackend::create_window(WindowSettings settings) {
  // The settings move into the task that call_on_loop runs, and its result is returned.
  return call_on_loop<Result<>>([this, settings = std::move(settings)]() mutable {
    return impl_->create_window(std::move(settings));
  });
}

bool GtkBackend::has_window(const std::string& label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels.contains(label);
}

// A window still waiting for its start page is shown first, then iconified.
Result<> GtkBackend::minimize(const std::string& label) {
  return window_request(*this, *impl_, label, [](WindowEntry& e) {
    e.show_waiting();
    gtk_window_iconify(GTK_WINDOW(e.window));
  });
}

// Un-minimising, showing and focusing each bring the window forward: whichever comes
// first after a later start carries that start's activation token.
Result<> GtkBackend::unminimize(const std::string& label) {
  return window_request(*this, *impl_, label, [impl = impl_.get()](WindowEntry& e) {
    e.show_waiting();
    impl->use_activation_token(e);
    gtk_window_deiconify(GTK_WINDOW(e.window));
  });
}

Result<> GtkBackend::show(const std::string& label) {
  return window_request(*this, *impl_, label, [impl = impl_.get()](WindowEntry& e) {
    // The window is shown right away, so the flag is cleared rather than left for the start page.
    e.shows_with_start_page = false;
    impl->use_activation_token(e);
    gtk_widget_show(e.window);
    gtk_window_present(GTK_WINDOW(e.window));
  });
}

Result<> GtkBackend::set_focus(const std::string& label) {
  return window_request(*this, *impl_, label, [impl = impl_.get()](WindowEntry& e) {
    e.show_waiting();
    impl->use_activation_token(e);
    gtk_window_present_with_time(GTK_WINDOW(e.window), GDK_CURRENT_TIME);
  });
}

// Clearing the flag keeps show_waiting from showing again a window hidden on purpose.
Result<> GtkBackend::hide(const std::string& label) {
  return window_request(*this, *impl_, label, [](WindowEntry& e) {
    e.shows_with_start_page = false;
    gtk_widget_hide(e.window);
  });
}

Result<> GtkBackend::navigate(const std::string& label, const Url& target) {
  // The address is copied into the task as text, so the Url need not outlive the call.
  return window_request(*this, *impl_, label,
                        [address = target.str()](WindowEntry& e) { webkit_web_view_load_uri(e.view, address.c_str()); });
}

Result<> GtkBackend::eval(const std::string& label, std::string script) {
  return window_request(*this, *impl_, label, [script = std::move(script)](WindowEntry& e) {
    // No cancellable and no callback, so the script's result and any errors go unreported.
    webkit_web_view_evaluate_javascript(e.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// The label is checked here on the calling thread, then again on the loop, where the window may
// have gone meanwhile.
Result<Url> GtkBackend::current_url(const std::string& label) {
  if (!has_window(label)) return fail(no_window(label));
  return call_on_loop<Result<Url>>([this, &label]() -> Result<Url> {
    WindowEntry* entry = impl_->find(label);
    if (!entry) return fail(no_window(label));
    const char* uri = webkit_web_view_get_uri(entry->view);
    // A view that has loaded nothing has no address, which is reported as an error rather than an
    // empty Url.
    if (!uri || !*uri) return fail("window `" + label + "` shows no page yet");
    return Url::parse(uri);
  });
}

Result<std::vector<Cookie>> GtkBackend::cookies_for_url(const std::string& label, const Url& address) {
  // Refused on the loop thread, because answer.get below would block the very loop that has to
  // finish the cookie read.
  if (on_event_loop_thread())
    return fail("cookies_for_url waits for the event loop and cannot be called on the event-loop thread");
  if (!has_window(label)) return fail(no_window(label));
  auto wait = std::make_unique<CookieWait>();
  auto answer = wait->answer.get_future();
  // The CookieWait passes from this scope to the task and then to on_cookies, with exactly one
  // owner at each step.
  post([this, label, uri = address.str(), wait = wait.release()]() mutable {
    std::unique_ptr<CookieWait> owned(wait);
    WindowEntry* entry = impl_->find(label);
    if (!entry) {
      owned->answer.set_value(fail(no_window(label)));
      return;
    }
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(entry->view));
    webkit_cookie_manager_get_cookies(cookies, uri.c_str(), nullptr, on_cookies, owned.release());
  });
  // Blocks until on_cookies or the not-found branch sets the value.
  return answer.get();
}

}  // namespace fw::gtk

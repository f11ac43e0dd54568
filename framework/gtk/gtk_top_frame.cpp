// The top frame's guard. WebKitGTK names a navigation's frame only once the answer has come,
// too late to keep a refused page off the network, so the engine's content rules tell the
// frames apart: a rule list that blocks every top-frame document but those of the window's
// hosts. Navigations are let through as they start; a top-frame load the rules held back
// fails before any request is made and only then reaches the navigation filter, with the
// address the rules held back: where a redirect took the load, else where it began.
// Frames inside a page load as the page says and never reach it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "gtk_impl.hpp"

namespace fw::gtk {

// A window's start page waiting for its rule list.
struct RulesWait {
  GtkState* impl;
  std::string label;
  std::string dir;  // the store's folder
  std::string base;
  std::string id;
  std::string rules;  // the source, compiled when no sound list is kept

  // The window, while it waits for this list.
  WindowEntry* entry() const {
    WindowEntry* found = impl->find(label);
    return found && found->rules_wait == this ? found : nullptr;
  }
};

namespace {

// Lower-case letters, digits and `extra`: what a scheme or a host of the list may hold.
bool plain_name(const std::string& text, std::string_view extra) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos)) return false;
  return true;
}

// Of a plain name, only "." and "+" mean something to the engine's expressions.
std::string literal(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '.' || c == '+') out += '\\';
    out += c;
  }
  return out;
}

nlohmann::json top_frame_rule(std::string url_filter, const char* action) {
  return {{"trigger",
           {{"url-filter", std::move(url_filter)},
            {"resource-type", nlohmann::json::array({"document"})},
            {"load-context", nlohmann::json::array({"top-frame"})}}},
          {"action", {{"type", action}}}};
}

// Every top-frame document is blocked, then each host's pages are let through again: the
// host whole, after optional user information, followed by an optional port and then a
// path, query, fragment or the end (the engine's expressions know no alternation).
Result<std::string> top_frame_rules(const std::vector<PageHost>& hosts) {
  nlohmann::json rules = nlohmann::json::array({top_frame_rule(".*", "block")});
  for (const PageHost& page : hosts) {
    if (!plain_name(page.scheme, "+.-") || !plain_name(page.host, ".-"))
      return fail("`" + page.scheme + "://" + page.host + "` is not a lower-case scheme and host name");
    const std::string head = "^" + literal(page.scheme) + "://([^/?#]*@)?" + literal(page.host) + "(:[0-9]*)?";
    rules.push_back(top_frame_rule(head + "[/?#]", "ignore-previous-rules"));
    rules.push_back(top_frame_rule(head + "$", "ignore-previous-rules"));
  }
  return rules.dump();
}

bool on_page_host(const std::vector<PageHost>& hosts, const Url& address) {
  const auto& host = address.host();
  if (!host) return false;
  for (const PageHost& page : hosts)
    if (address.scheme() == page.scheme && *host == page.host) return true;
  return false;
}

// The names of a window's lists in the engine's store begin with this.
std::string rules_base(const std::string& label) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "top-frame-";
  for (unsigned char c : label) {
    id += kDigits[c >> 4];
    id += kDigits[c & 15];
  }
  return id;
}

std::string sha256_hex(const char* data, std::size_t size) {
  GCharPtr digest(g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data), size));
  return digest.get();
}

// A list is kept under a name that changes with its rules: a later start loads what an
// earlier one compiled, and changed rules never meet a list made from other ones.
std::string rules_id(const std::string& base, const std::string& rules) {
  return base + "-" + sha256_hex(rules.data(), rules.size());
}

// The engine checks a kept list's header and sizes but not the compiled rules, and a list
// damaged there takes the page's process down at every start. So a note vouches for the
// file the store made of the list (the store names its files after the lists), and a kept
// list is loaded only while its file still matches the note; else it is compiled anew.
// Were the store to name its files otherwise, no note would match and every start would
// compile, as before there were notes. The note is one per window, `<base>.kept`: the
// list's name and the file's digest.
std::string list_file(const std::string& dir, const std::string& id) { return dir + "/ContentRuleList-" + id; }
std::string note_file(const std::string& dir, const std::string& base) { return dir + "/" + base + ".kept"; }

std::optional<std::string> file_note(const std::string& dir, const std::string& id) {
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(list_file(dir, id).c_str(), &bytes, &size, nullptr)) return std::nullopt;
  GCharPtr owned(bytes);
  return id + " " + sha256_hex(bytes, size);
}

bool kept_list_sound(const std::string& dir, const std::string& base, const std::string& id) {
  if (dir.empty()) return false;
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(note_file(dir, base).c_str(), &bytes, &size, nullptr)) return false;
  GCharPtr owned(bytes);
  const auto now = file_note(dir, id);
  return now && std::string_view(bytes, size) == *now;
}

// After a compile, and after a load too: the engine itself compiles anew a list that an
// older version of it made.
void note_kept_list(const std::string& dir, const std::string& base, const std::string& id) {
  if (kept_list_sound(dir, base, id)) return;
  const auto note = file_note(dir, id);
  // Nothing to make durable or atomic: a note lost or torn only has the next start compile.
  if (note) std::ofstream(note_file(dir, base), std::ios::binary | std::ios::trunc) << *note;
}

void report_unguarded(const WindowEntry& entry, const std::string& reason) {
  std::fprintf(stderr,
               "window `%s`: the engine cannot hold back top-frame loads (%s); every navigation of every frame "
               "goes to the navigation filter\n",
               entry.label.c_str(), reason.c_str());
}

// A list that cannot be removed stays for the next start to try again.
void on_rules_removed(GObject* store, GAsyncResult* result, gpointer) {
  webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, nullptr);
}

// Lists of the window's that its present rules no longer name (older rules, an older
// naming) would only pile up.
void on_rules_listed(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesWait> wait(static_cast<RulesWait*>(data));
  gchar** ids =
      webkit_user_content_filter_store_fetch_identifiers_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result);
  for (gchar** id = ids; id && *id; ++id) {
    const std::string_view name = *id;
    if (name != wait->id && (name == wait->base || name.starts_with(wait->base + "-")))
      webkit_user_content_filter_store_remove(WEBKIT_USER_CONTENT_FILTER_STORE(store), *id, nullptr, on_rules_removed,
                                              nullptr);
  }
  g_strfreev(ids);
}

// The rules in force (or, without them, the filter's word on every navigation), then the
// start page, then the store tidied.
void start_guarded(std::unique_ptr<RulesWait> wait, GObject* store, WebKitUserContentFilter* rules,
                   const GError* error) {
  WindowEntry* entry = wait->entry();
  if (!entry) return;
  entry->rules_wait = nullptr;
  if (rules) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(entry->view), rules);
    entry->guard = TopFrameGuard::Engine;
  } else {
    report_unguarded(*entry, error && error->message ? error->message : "the rules did not compile");
  }
  entry->load_start_page();
  entry->show_waiting();
  if (!rules) return;
  // With the start page on its way: the next start may load this list, and no other of
  // the window's need stay.
  note_kept_list(wait->dir, wait->base, wait->id);
  webkit_user_content_filter_store_fetch_identifiers(WEBKIT_USER_CONTENT_FILTER_STORE(store), nullptr,
                                                     on_rules_listed, wait.release());
}

void on_rules_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesWait> wait(static_cast<RulesWait*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* rules =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  start_guarded(std::move(wait), store, rules, error);
  if (rules) webkit_user_content_filter_unref(rules);
  g_clear_error(&error);
}

void compile_rules(WebKitUserContentFilterStore* store, std::unique_ptr<RulesWait> wait) {
  GBytes* source = g_bytes_new(wait->rules.data(), wait->rules.size());
  RulesWait* waiting = wait.release();
  webkit_user_content_filter_store_save(store, waiting->id.c_str(), source, nullptr, on_rules_saved, waiting);
  g_bytes_unref(source);
}

void on_rules_loaded(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesWait> wait(static_cast<RulesWait*>(data));
  WebKitUserContentFilter* rules =
      webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, nullptr);
  if (rules) {
    start_guarded(std::move(wait), store, rules, nullptr);
    webkit_user_content_filter_unref(rules);
  } else if (wait->entry()) {
    // Refused by the engine, which could not read it: compiled anew.
    compile_rules(WEBKIT_USER_CONTENT_FILTER_STORE(store), std::move(wait));
  }
}

}  // namespace

void GtkState::guard_top_frame(WindowEntry& entry) {
  if (entry.top_frame_hosts.empty()) return;
  auto rules = top_frame_rules(entry.top_frame_hosts);
  if (!rules || !rule_store) {
    report_unguarded(entry, rules ? "no place to keep the rules" : rules.error());
    return;
  }
  // The start page waits for the rules (the kept list loaded, or a compile of a few
  // milliseconds), so that nothing loads unguarded. Their answer comes through the loop,
  // once the window is built.
  std::string base = rules_base(entry.label);
  std::string id = rules_id(base, *rules);
  auto wait = std::unique_ptr<RulesWait>(
      new RulesWait{this, entry.label, rule_dir, std::move(base), std::move(id), std::move(*rules)});
  entry.rules_wait = wait.get();
  if (!kept_list_sound(wait->dir, wait->base, wait->id)) return compile_rules(rule_store, std::move(wait));
  RulesWait* waiting = wait.release();
  webkit_user_content_filter_store_load(rule_store, waiting->id.c_str(), nullptr, on_rules_loaded, waiting);
}

void WindowEntry::load_start_page() {
  // A page asked for in the meantime stands.
  if (!webkit_web_view_get_uri(view)) webkit_web_view_load_uri(view, start_address.c_str());
}

bool on_window_host(const WindowEntry& entry, const Url& address) {
  return on_page_host(entry.top_frame_hosts, address);
}

bool navigation_allowed(WindowEntry& entry, const Url& target) {
  if (entry.guard == TopFrameGuard::Filter) return !entry.on_navigation || entry.on_navigation(target);
  // The rules hold back what the filter has to see. about: pages load nothing the rules
  // could hold: of them, the empty page and a frame's inline document show, no other.
  if (target.scheme() != "about") return true;
  return target.str() == "about:blank" || target.str() == "about:srcdoc";
}

void note_redirect(WindowEntry& entry, const char* view_uri, const char* target) {
  // The engine names no frame here, but only the top frame's redirect moves the view's
  // address along. When the rules hold the target back, the failed load names only the
  // address the load began at.
  if (view_uri && target && std::strcmp(view_uri, target) == 0) entry.top_frame_redirect = target;
}

void note_top_frame_load(WindowEntry& entry, WebKitLoadEvent event, const char* view_uri) {
  if (event == WEBKIT_LOAD_STARTED) entry.top_frame_redirect.clear();
  if (event == WEBKIT_LOAD_COMMITTED) {
    entry.top_frame_redirect.clear();
    entry.shown_page = view_uri ? view_uri : "";
  }
}

bool take_failed_top_frame_load(WindowEntry& entry, const char* uri) {
  const std::string redirect = std::exchange(entry.top_frame_redirect, {});
  if (entry.guard != TopFrameGuard::Engine) return false;
  // Where the load got to: a redirect the rules held back goes to the filter as a
  // navigation there would.
  const char* reached = redirect.empty() ? uri : redirect.c_str();
  if (!reached) return false;
  auto address = Url::parse(reached);
  // A page of the window's hosts that failed on its own: the engine's error page says why.
  if (!address || on_page_host(entry.top_frame_hosts, *address)) return false;
  // Held back by the rules (or by the engine itself, as a top-frame data: page is): the
  // filter's to decide; the window stays on the page it showed.
  if (entry.on_navigation && entry.on_navigation(*address))
    std::fprintf(stderr,
                 "window `%s`: the navigation filter allows a page of %s://%s, which its top-frame hosts leave "
                 "out; it stays held back\n",
                 entry.label.c_str(), address->scheme().c_str(), address->host().value_or("").c_str());
  return true;
}

}  // namespace fw::gtk

// The top frame's guard. WebKitGTK names a navigation's frame only once the answer has come,
// too late to keep a refused page off the network, so the engine's content rules tell the
// frames apart: a rule list that blocks every top-frame document but those of the window's
// hosts. Navigations are let through as they start; a top-frame load the rules held back
// fails before any request is made and only then reaches the navigation filter, with the
// address the rules held back: where a redirect took the load, else where it began.
// Frames inside a page load as the page says and never reach it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "gtk_impl.hpp"

namespace fw::gtk {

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

std::string rules_id(const std::string& label) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "top-frame-";
  for (unsigned char c : label) {
    id += kDigits[c >> 4];
    id += kDigits[c & 15];
  }
  return id;
}

void load_start_page(WindowEntry& entry) {
  // A page asked for in the meantime stands.
  if (!webkit_web_view_get_uri(entry.view)) webkit_web_view_load_uri(entry.view, entry.start_address.c_str());
}

void report_unguarded(const WindowEntry& entry, const std::string& reason) {
  std::fprintf(stderr,
               "window `%s`: the engine cannot hold back top-frame loads (%s); every navigation of every frame "
               "goes to the navigation filter\n",
               entry.label.c_str(), reason.c_str());
}

struct RulesWait {
  GtkState* impl;
  std::string label;
  WebKitWebView* view;
};

void on_rules_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesWait> wait(static_cast<RulesWait*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* rules =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  WindowEntry* entry = wait->impl->find(wait->label);
  if (entry && entry->view == wait->view) {
    if (rules) {
      webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(entry->view), rules);
      entry->guard = TopFrameGuard::Engine;
    } else {
      report_unguarded(*entry, error && error->message ? error->message : "the rules did not compile");
    }
    load_start_page(*entry);
  }
  if (rules) webkit_user_content_filter_unref(rules);
  g_clear_error(&error);
}

}  // namespace

void GtkState::guard_top_frame(WindowEntry& entry) {
  if (entry.top_frame_hosts.empty()) {
    load_start_page(entry);
    return;
  }
  auto rules = top_frame_rules(entry.top_frame_hosts);
  if (!rules || !rule_store) {
    report_unguarded(entry, rules ? "no place to keep the rules" : rules.error());
    load_start_page(entry);
    return;
  }
  // The start page waits for the rules (a few milliseconds), so that nothing loads unguarded.
  GBytes* source = g_bytes_new(rules->data(), rules->size());
  webkit_user_content_filter_store_save(rule_store, rules_id(entry.label).c_str(), source, nullptr, on_rules_saved,
                                        new RulesWait{this, entry.label, entry.view});
  g_bytes_unref(source);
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

// The command bridge. A script put into every frame defines `hostBridge.invoke(name,
// args)`, which POSTs the arguments as JSON to ipc://localhost/<name> with the process's
// key in a header. The ipc scheme handler checks the key, takes the caller's origin from
// the request's Origin header (the engine sets it; a page cannot), asks the permission
// check, and hands the call to the framework's own commands or to the host's dispatcher.
// Status 200 carries the value the promise resolves with; any other status the error
// value it rejects with.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <libsoup/soup.h>

#include "fw/acl.hpp"
#include "fw/bridge.hpp"
#include "fw/json_text.hpp"
#include "fw/origin.hpp"
#include "gtk_impl.hpp"

namespace fw::gtk {

namespace {

// Runs at document start in every frame, before any script of the page, so it keeps its
// own references to what it uses: a page that later replaces fetch or JSON, or puts
// getters on Object.prototype, sees neither the key nor the calls. The key lives only in
// this closure.
constexpr std::string_view kBridgeScript = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'hostBridge')) return;
  var key = '@KEY@';
  var send = window.fetch.bind(window);
  var stringify = JSON.stringify, parse = JSON.parse, encode = encodeURIComponent;
  var create = Object.create, reject = Promise.reject.bind(Promise);
  function settle(response) {
    var ok = response.status === 200;
    return response.text().then(function (text) {
      var value = null;
      if (text !== '') {
        try { value = parse(text); } catch (e) { value = text; }
      }
      if (ok) return value;
      throw value;
    });
  }
  function invoke(name, args) {
    var body;
    try { body = stringify(args === undefined ? {} : args); } catch (e) { return reject(e); }
    var headers = create(null);
    headers['Content-Type'] = 'application/json';
    headers['@HEADER@'] = key;
    var init = create(null);
    init.method = 'POST';
    init.headers = headers;
    init.body = body;
    return send('@ORIGIN@/' + encode(String(name)), init).then(settle);
  }
  var bridge = create(null);
  bridge.invoke = invoke;
  Object.defineProperty(window, 'hostBridge', { value: Object.freeze(bridge) });
})();
)js";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Result<std::string> random_key() {
  unsigned char bytes[32];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("cannot make the bridge key: ") + std::strerror(errno));
    have += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0F]);
  }
  return key;
}

// Compares without an early exit, so the time taken says nothing about the key.
bool same_key(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
  return diff == 0;
}

std::string header(SoupMessageHeaders* headers, const char* name) {
  if (!headers) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

bool has_header(SoupMessageHeaders* headers, const char* name) {
  return headers && soup_message_headers_get_one(headers, name) != nullptr;
}

void finish_error(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// ---- answer bodies ----

// A string answer as the engine reads it: the text stays as the host made it, and each
// read escapes the next piece of its JSON string straight into the engine's buffer. It
// never blocks, so the engine reads it on the loop thread, as it reads a memory stream.
struct AnswerText {
  explicit AnswerText(std::string owned) : text(std::move(owned)), writer(text) {}
  AnswerText(const AnswerText&) = delete;
  AnswerText& operator=(const AnswerText&) = delete;

  const std::string text;
  JsonStringWriter writer;
};

struct FwAnswerStream {
  GInputStream parent;
  AnswerText* answer;
};

struct FwAnswerStreamClass {
  GInputStreamClass parent_class;
};

void fw_answer_stream_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FwAnswerStream, fw_answer_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, fw_answer_stream_pollable_init))

AnswerText& answer_of(gpointer stream) { return *reinterpret_cast<FwAnswerStream*>(stream)->answer; }

gssize fw_answer_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  return static_cast<gssize>(answer_of(stream).writer.write(static_cast<char*>(buffer), count));
}

gssize fw_answer_stream_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError**) {
  return static_cast<gssize>(answer_of(stream).writer.write(static_cast<char*>(buffer), count));
}

gboolean fw_answer_stream_always(GPollableInputStream*) { return TRUE; }

// Ready at once, as a memory stream's source is.
GSource* fw_answer_stream_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base = g_timeout_source_new(0);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

void fw_answer_stream_finalize(GObject* object) {
  delete reinterpret_cast<FwAnswerStream*>(object)->answer;
  G_OBJECT_CLASS(fw_answer_stream_parent_class)->finalize(object);
}

void fw_answer_stream_init(FwAnswerStream* self) { self->answer = nullptr; }

void fw_answer_stream_class_init(FwAnswerStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fw_answer_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = fw_answer_stream_read;
}

void fw_answer_stream_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = fw_answer_stream_always;
  iface->is_readable = fw_answer_stream_always;
  iface->create_source = fw_answer_stream_create_source;
  iface->read_nonblocking = fw_answer_stream_read_nonblocking;
}

// The body of an answer and its length. A JSON text goes to the engine as it is, in its
// own buffer; a string is written out as the engine reads it.
std::pair<GInputStream*, gint64> body_stream(Answer answer) {
  if (answer.form == Answer::Form::String) {
    auto* stream = static_cast<FwAnswerStream*>(g_object_new(fw_answer_stream_get_type(), nullptr));
    stream->answer = new AnswerText(std::move(answer.text));
    return {G_INPUT_STREAM(stream), static_cast<gint64>(stream->answer->writer.size())};
  }
  auto* owned = new std::string(std::move(answer.text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  const auto size = static_cast<gint64>(owned->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return {stream, size};
}

// One answer of the ipc scheme. Every answer lets the caller's origin read it.
void finish(WebKitURISchemeRequest* request, guint status, const std::string& origin, Answer body,
            bool preflight = false) {
  const auto [stream, size] = body_stream(std::move(body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
  }
  if (preflight) {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    const std::string allowed = std::string("Content-Type, ") + kBridgeKeyHeader;
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", allowed.c_str());
    soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
  } else {
    soup_message_headers_append(headers, "Content-Type", "application/json");
    webkit_uri_scheme_response_set_content_type(response, "application/json");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void send_answer(WebKitURISchemeRequest* request, const std::string& origin, Answer answer) {
  const guint status = answer.ok ? 200 : 400;
  finish(request, status, origin, std::move(answer));
}

void answer(WebKitURISchemeRequest* request, const std::string& origin, bool ok, const nlohmann::json& value) {
  send_answer(request, origin, {ok, Answer::Form::Json, answer_json(value)});
}

// A call handed to the host's dispatcher. Its responder may settle on any thread, or
// never: a call whose responder goes without an answer is rejected, so no promise of
// the page hangs.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, std::string origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  ~PendingCall() {
    WebKitURISchemeRequest* request = request_;
    const bool answered = answered_;
    std::string origin = std::move(origin_);
    post_to_loop([request, answered, origin = std::move(origin)] {
      if (!answered) answer(request, origin, false, "the command ended without an answer");
      g_object_unref(request);
    });
  }

  void settle(Answer answer) {
    answered_ = true;
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    post_to_loop([request, origin = origin_, answer = std::move(answer)]() mutable {
      send_answer(request, origin, std::move(answer));
      g_object_unref(request);
    });
  }

 private:
  WebKitURISchemeRequest* request_;
  std::string origin_;
  bool answered_ = false;  // the responder settles once, under its own lock
};

// Appends at most `size` bytes of the stream to `body`; false once the stream has ended.
bool read_more(GInputStream* stream, std::string& body, std::size_t size) {
  const std::size_t start = body.size();
  // Room to read into; what the engine writes there is all that is kept of it. Exactly
  // that room: libstdc++ 12 may offer the operation more than was asked for.
  body.resize_and_overwrite(start + size, [room = start + size](char*, std::size_t) { return room; });
  std::size_t have = 0;
  while (have < size) {
    const gssize n = g_input_stream_read(stream, body.data() + start + have, size - have, nullptr, nullptr);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  body.resize(start + have);
  return have == size;
}

// The engine hands the body over in memory; reading it does not wait on anything. A small
// body fits the first read. A larger one goes on in room for the largest store's call at
// once (twice the store limit: every byte of a store may come escaped in two), so its bytes
// are copied once, straight from the engine; only beyond that does the room double.
std::string read_body(WebKitURISchemeRequest* request) {
  constexpr std::size_t kFirstRead = 64 * 1024;
  constexpr std::size_t kStoreRoom = 16 << 20;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return {};
  std::string body;
  for (std::size_t size = kFirstRead; read_more(stream, body, size);)
    size = body.size() < kStoreRoom ? kStoreRoom - body.size() : body.size();
  g_object_unref(stream);
  return body;
}

// The command name from the request's path, percent-decoded; nothing when it is empty
// or cannot be decoded.
std::optional<std::string> command_of(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path) return std::nullopt;
  std::string_view raw(path);
  if (raw.starts_with('/')) raw.remove_prefix(1);
  if (const auto cut = raw.find_first_of("?#"); cut != std::string_view::npos) raw = raw.substr(0, cut);
  if (raw.empty()) return std::nullopt;
  GCharPtr decoded(g_uri_unescape_segment(raw.data(), raw.data() + raw.size(), nullptr));
  if (!decoded) return std::nullopt;
  return std::string(decoded.get());
}

}  // namespace

Result<> GtkState::init_bridge() {
  auto key = random_key();
  if (!key) return fail(key.error());
  bridge_key = std::move(*key);
  std::string script(kBridgeScript);
  script = replace_all(std::move(script), "@HEADER@", kBridgeKeyHeader);
  script = replace_all(std::move(script), "@ORIGIN@", kBridgeOrigin);
  bridge_script = replace_all(std::move(script), "@KEY@", bridge_key);
  return {};
}

void GtkState::on_bridge_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkState*>(self)->handle_bridge_request(request);
}

void GtkState::handle_bridge_request(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_text ? method_text : "GET";
  const bool has_origin = has_header(headers, "Origin");
  const std::string origin = header(headers, "Origin");

  // A preflight carries no key (the engine sends it before the call itself); it learns
  // only that the call may be made.
  if (method == "OPTIONS") {
    finish(request, 204, origin, Answer{}, true);
    return;
  }
  if (method != "POST" || !same_key(header(headers, kBridgeKeyHeader), bridge_key)) {
    std::fputs("bridge: dropped a call without the process key\n", stderr);
    finish_error(request, "the call was dropped");
    return;
  }

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowEntry* entry = find(view);
  auto app = core();
  auto command = command_of(request);
  if (!entry || !app) {
    answer(request, origin, false, "the call comes from no window of this application");
    return;
  }
  if (!command) {
    answer(request, origin, false, "the call names no command");
    return;
  }
  // The page's address: what the engine says the caller's origin is; only without one
  // the web view's own address. Never anything the page put into the call.
  std::string page_url = origin;
  if (!has_origin) {
    const char* uri = webkit_web_view_get_uri(view);
    page_url = uri ? uri : "";
  }

  const AccessDecision decision =
      decide_access(app->context.permissions, CallSite{*command, page_url, entry->label, entry->label});
  if (!decision.allowed) {
    answer(request, origin, false, decision.refusal);
    return;
  }

  std::string body = read_body(request);

  if (std::string_view(*command).starts_with(kCommandPrefix)) {
    // Framework commands take their arguments as an object; a body that is not one is
    // read as no arguments.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json args = parsed.is_object() ? std::move(parsed) : nlohmann::json::object();
    auto result = run_core_command(*command, args, *entry);
    if (result)
      answer(request, origin, true, *result);
    else
      answer(request, origin, false, result.error());
    return;
  }

  auto pending = std::make_shared<PendingCall>(request, origin);
  Responder responder([pending](Answer answer) { pending->settle(std::move(answer)); });
  Invoke call;
  call.command = *command;
  call.body = std::move(body);
  call.page_url = page_url;
  call.window_label = entry->label;
  call.webview_label = entry->label;
  call.responder = responder;
  pending.reset();  // from here the responder alone keeps the call
  const bool handled = app->on_invoke && app->on_invoke(AppHandle(app), call);
  if (!handled) responder.reject(command_not_found_text(*command));
}

}  // namespace fw::gtk

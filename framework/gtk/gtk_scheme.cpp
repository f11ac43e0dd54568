// The bundle scheme: every request under the bundle origin is answered by the serving
// routine from the application's assets, with the policy and the allow-origin of the
// window that asked.
#include <string>

#include <libsoup/soup.h>

#include "fw/asset_server.hpp"
#include "fw/origin.hpp"
#include "gtk_impl.hpp"

namespace fw::gtk {

namespace {

void finish(WebKitURISchemeRequest* request, const AssetResponse& answer) {
  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (const std::string* type = answer.header("Content-Type"))
    webkit_uri_scheme_response_set_content_type(response, type->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void GtkState::on_bundle_request(WebKitURISchemeRequest* request, gpointer self) {
  auto& impl = *static_cast<GtkState*>(self);
  auto app = impl.core();
  if (!app || !app->context.assets) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the application has no assets");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // A page of the bundle answers with the origin of the address its window started on;
  // a request that names no window of ours gets the bundle's own.
  const WindowEntry* entry = impl.find(webkit_uri_scheme_request_get_web_view(request));
  const std::string allow_origin = entry ? entry->allow_origin : std::string(kBundleOrigin);
  const auto& security = app->context.config.security;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  finish(request, serve_asset(*app->context.assets, security.csp, security.modify_csp, uri ? uri : "", allow_origin));
}

}  // namespace fw::gtk

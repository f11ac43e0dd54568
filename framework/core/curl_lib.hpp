// libcurl, opened at the first request: a start on the built-in page makes none, and the
// library with what it brings along (a second TLS stack, LDAP, SSH, RTMP) cost every start
// some 15 ms before its window.
#pragma once

#include <curl/curl.h>

#include "fw/types.hpp"

namespace fw::http {

// The functions the client calls, with libcurl's own types.
struct CurlLib {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The library, opened and initialised once for the whole process, or why it cannot be.
Result<const CurlLib*> curl_lib();

}  // namespace fw::http

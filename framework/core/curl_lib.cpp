/*
 * Loads libcurl at run time through `LazyLib`, stores each function the client calls in one static
 * `CurlLib`, and runs `curl_global_init` once. `curl_lib` keeps the outcome, pointer or error, in
 * a function-local static, so the loading happens on the first call only and every later call
 * returns that same result.
 */
#include "curl_lib.hpp"

#include <string>

#include "lazy_lib.hpp"

namespace fw::http {
namespace {

Result<const CurlLib*> open_curl() {
  static CurlLib lib;
  auto opened = LazyLib::open("libcurl", "libcurl.so.4");
  if (!opened) return fail(opened.error());
  decltype(&::curl_global_init) global_init = nullptr;
  // The chained lookups are checked together by `complete()` below; no pointer is called before
  // that check passes.
  opened->find("curl_easy_init", lib.easy_init)
      .find("curl_easy_setopt", lib.easy_setopt)
      .find("curl_easy_perform", lib.easy_perform)
      .find("curl_easy_getinfo", lib.easy_getinfo)
      .find("curl_easy_cleanup", lib.easy_cleanup)
      .find("curl_easy_strerror", lib.easy_strerror)
      .find("curl_slist_append", lib.slist_append)
      .find("curl_slist_free_all", lib.slist_free_all)
      .find("curl_url", lib.url)
      .find("curl_url_cleanup", lib.url_cleanup)
      .find("curl_url_set", lib.url_set)
      .find("curl_url_get", lib.url_get)
      .find("curl_url_strerror", lib.url_strerror)
      .find("curl_free", lib.free)
      .find("curl_global_init", global_init);
  if (auto found = opened->complete(); !found) return fail(found.error());
  // Reached only from the static initialiser in `curl_lib`, which C++ runs once even under
  // concurrent callers, so global initialisation is not repeated.
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(std::string("cannot initialise libcurl: ") + lib.easy_strerror(code));
  return &lib;
}

}  // namespace

Result<const CurlLib*> curl_lib() {
  // A failure is cached too: later calls return the same error without trying to load the library
  // again.
  static const Result<const CurlLib*> opened = open_curl();
  return opened;
}

}  // namespace fw::http

#include "curl_lib.hpp"

#include <dlfcn.h>

#include <string>

namespace fw::http {
namespace {

// The run-time name of the library the headers describe.
constexpr const char* kSoname = "libcurl.so.4";

// `missing` keeps the first name the library lacks.
template <typename Function>
void find(void* handle, const char* name, Function& out, std::string& missing) {
  out = reinterpret_cast<Function>(::dlsym(handle, name));
  if (!out && missing.empty()) missing = name;
}

Result<const CurlLib*> open_curl() {
  static CurlLib lib;
  // Kept open for the rest of the process.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(std::string("cannot load libcurl: ") + (why ? why : kSoname));
  }
  std::string missing;
  find(handle, "curl_easy_init", lib.easy_init, missing);
  find(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  find(handle, "curl_easy_perform", lib.easy_perform, missing);
  find(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  find(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  find(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  find(handle, "curl_slist_append", lib.slist_append, missing);
  find(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  find(handle, "curl_url", lib.url, missing);
  find(handle, "curl_url_cleanup", lib.url_cleanup, missing);
  find(handle, "curl_url_set", lib.url_set, missing);
  find(handle, "curl_url_get", lib.url_get, missing);
  find(handle, "curl_url_strerror", lib.url_strerror, missing);
  find(handle, "curl_free", lib.free, missing);
  decltype(&::curl_global_init) global_init = nullptr;
  find(handle, "curl_global_init", global_init, missing);
  if (!missing.empty()) return fail(std::string("cannot load libcurl: ") + kSoname + " has no " + missing);
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(std::string("cannot initialise libcurl: ") + lib.easy_strerror(code));
  return &lib;
}

}  // namespace

Result<const CurlLib*> curl_lib() {
  static const Result<const CurlLib*> opened = open_curl();
  return opened;
}

}  // namespace fw::http

/*
 * Opens a library by its run-time name and looks up functions in it; each failed lookup only
 * records the first missing name, which complete then turns into a single error.
 */
#include "lazy_lib.hpp"

#include <dlfcn.h>

namespace fw {

Result<LazyLib> LazyLib::open(const char* what, const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(std::string("cannot load ") + what + ": " + (why ? why : soname));
  }
  return LazyLib(handle, what, soname);
}

void* LazyLib::symbol(const char* name) {
  void* found = ::dlsym(handle_, name);
  // Later misses keep the name already stored.
  if (!found && missing_.empty()) missing_ = name;
  return found;
}

Result<> LazyLib::complete() const {
  if (missing_.empty()) return {};
  return fail(std::string("cannot load ") + what_ + ": " + soname_ + " has no " + missing_);
}

}  // namespace fw

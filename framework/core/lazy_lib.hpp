// A library opened at its first use instead of at start. Each library the program links
// lengthens every start, before main, by the loader's work on it and its own dependencies;
// a start on the built-in page needs neither the network nor an update package.
#pragma once

#include <string>

#include "fw/types.hpp"

namespace fw {

class LazyLib {
 public:
  // `soname` is the run-time name of the library whose headers the caller was built with;
  // `what` names it in errors. The library stays open for the rest of the process.
  static Result<LazyLib> open(const char* what, const char* soname);

  // Sets `out` to the library's function `name`; a name it lacks fails `complete`.
  template <typename Function>
  LazyLib& find(const char* name, Function& out) {
    out = reinterpret_cast<Function>(symbol(name));
    return *this;
  }

  // Whether every function asked for was found.
  Result<> complete() const;

 private:
  LazyLib(void* handle, const char* what, const char* soname) : handle_(handle), what_(what), soname_(soname) {}
  void* symbol(const char* name);

  void* handle_;
  const char* what_;
  const char* soname_;
  std::string missing_;  // the first name not found
};

}  // namespace fw

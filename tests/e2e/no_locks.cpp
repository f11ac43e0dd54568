// Preloaded into the program by the end-to-end tests to stand for a file system without
// flock (NFS without it, some FUSE file systems): every flock fails with ENOLCK. With
// QV_NO_FCNTL_LOCKS=1 in the environment, fcntl's locks fail the same way: no lock of any
// kind can be had. Everything else goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool is_lock(int command) {
  return command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

bool no_fcntl_locks() {
  const char* value = std::getenv("QV_NO_FCNTL_LOCKS");
  return value && std::strcmp(value, "1") == 0;
}

using FcntlFn = int (*)(int, int, ...);

// Every fcntl command takes at most one argument, an int or a pointer, both passed in one
// register on the machines we build for.
int pass_on(int fd, int command, void* argument) {
  if (is_lock(command) && no_fcntl_locks()) {
    errno = ENOLCK;
    return -1;
  }
  static const auto next = reinterpret_cast<FcntlFn>(::dlsym(RTLD_NEXT, "fcntl"));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, command, argument);
}

}  // namespace

extern "C" {

int flock(int, int) {
  errno = ENOLCK;
  return -1;
}

int fcntl(int fd, int command, ...) {
  va_list rest;
  va_start(rest, command);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  return pass_on(fd, command, argument);
}

// The same call on the 64-bit machines we build for.
int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

}  // extern "C"

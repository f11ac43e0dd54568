/*
 * Takes an exclusive, non-blocking lock on an open descriptor using both `flock` and an
 * open-file-description `fcntl` lock, so a holder of either kind is seen as Busy.
 * `try_lock_exclusive` combines the two: Busy from either wins, Held from at least one counts as
 * held, and when neither works the errors of both are returned.
 */
#include "fw/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace fw {
namespace {

LockAttempt try_flock(int fd) {
  int result = 0;
  // Retried while a signal interrupts the call, so EINTR is never reported as a failure.
  do result = ::flock(fd, LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result == 0) return {LockState::Held};
  // Another holder has the lock; other errors mean `flock` cannot be used on this descriptor.
  if (errno == EWOULDBLOCK) return {LockState::Busy};
  return {LockState::Unavailable, errno, 0};  // ENOLCK, EOPNOTSUPP, EBADF (NFS folders) ...
}

LockAttempt try_fcntl_lock(int fd) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however it grows
  int result = 0;
  do result = ::fcntl(fd, F_OFD_SETLK, &range);
  while (result != 0 && errno == EINTR);
  if (result == 0) return {LockState::Held};
  // `F_OFD_SETLK` reports a conflicting lock as EAGAIN or EACCES.
  if (errno == EAGAIN || errno == EACCES) return {LockState::Busy};
  return {LockState::Unavailable, 0, errno};  // EBADF: not open for writing (a folder)
}

}  // namespace

LockAttempt try_lock_exclusive(int fd) {
  const LockAttempt by_flock = try_flock(fd);
  if (by_flock.state == LockState::Busy) return by_flock;
  const LockAttempt by_fcntl = try_fcntl_lock(fd);
  if (by_fcntl.state == LockState::Busy) {
    // Releases the `flock` just taken, so a Busy result never leaves a lock held.
    if (by_flock.state == LockState::Held) ::flock(fd, LOCK_UN);
    return by_fcntl;
  }
  if (by_flock.state == LockState::Held || by_fcntl.state == LockState::Held) return {LockState::Held};
  // Each error field comes from its own attempt: `flock_error` from `try_flock`, `fcntl_error`
  // from `try_fcntl_lock`.
  return {LockState::Unavailable, by_flock.flock_error, by_fcntl.fcntl_error};
}

}  // namespace fw

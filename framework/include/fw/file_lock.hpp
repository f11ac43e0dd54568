// Exclusive locks that never wait, of every kind the file system offers: flock (any
// descriptor, folders included) and an fcntl lock on the open file description (file
// systems without flock, such as NFS; it needs a descriptor open for writing).
#pragma once

namespace fw {

enum class LockState {
  Held,         // this descriptor holds the lock
  Busy,         // another open file holds it
  Unavailable,  // neither kind can be had on this file (see `error`)
};

struct LockAttempt {
  LockState state = LockState::Unavailable;
  // Why a kind could not be had (errno; 0 when it was had, or not tried).
  int flock_error = 0;
  int fcntl_error = 0;
};

// Takes every kind that can be had, so that a holder of either kind keeps this one out;
// Busy (holding nothing) as soon as one kind is held elsewhere. The lock goes with the
// last descriptor of the open file; closing other descriptors of the file keeps it.
LockAttempt try_lock_exclusive(int fd);

}  // namespace fw

// Locks of every kind the file system offers: one holder of either kind keeps every other
// open file out, and a try that finds the file busy keeps nothing.
#include "fw/file_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/support/test_app.hpp"

namespace {

using fw::LockState;
using fw::try_lock_exclusive;
using qv::test::TempFolder;

int open_file(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

bool fcntl_lock(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

TEST(FileLock, EitherKindHeldElsewhereKeepsOutAndABusyTryKeepsNothing) {
  TempFolder temp;
  const auto path = temp.path() / "instance.lock";
  struct Case {
    const char* holder;
    bool (*take)(int);
  };
  const Case cases[] = {
      {"flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }},
      {"fcntl", fcntl_lock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    const int holder = open_file(path), other = open_file(path);
    ASSERT_TRUE(c.take(holder));
    EXPECT_EQ(try_lock_exclusive(other).state, LockState::Busy);
    ::close(holder);
    // Nothing of the busy try stayed behind: a third open file takes both kinds.
    const int third = open_file(path);
    EXPECT_EQ(::flock(third, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(fcntl_lock(third));
    ::close(third);
    EXPECT_EQ(try_lock_exclusive(other).state, LockState::Held);
    // Held by `other` now, with both kinds.
    const int fourth = open_file(path);
    EXPECT_NE(::flock(fourth, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(fcntl_lock(fourth));
    ::close(fourth);
    ::close(other);
  }
}

TEST(FileLock, AFolderIsHeldByFlockAlone) {
  TempFolder temp;
  const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int again = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(try_lock_exclusive(folder).state, LockState::Held);
  EXPECT_EQ(try_lock_exclusive(again).state, LockState::Busy);
  ::close(folder);
  ::close(again);
}

TEST(FileLock, WhereNeitherKindCanBeHadBothReasonsAreGiven) {
  // A closed descriptor has neither kind.
  const auto attempt = try_lock_exclusive(-1);
  EXPECT_EQ(attempt.state, LockState::Unavailable);
  EXPECT_EQ(attempt.flock_error, EBADF);
  EXPECT_EQ(attempt.fcntl_error, EBADF);
}

}  // namespace

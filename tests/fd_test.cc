#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace sightcheck {
namespace {

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

// Both ends close-on-exec, owned by the caller.
std::pair<Fd, Fd> makePipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

TEST(Fd, OwnsExactlyOneDescriptor) {
  auto [readEnd, writeEnd] = makePipe();
  const int raw = readEnd.get();
  ASSERT_TRUE(readEnd);
  {
    Fd moved(std::move(readEnd));
    EXPECT_FALSE(readEnd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw)) << "the moved-to holder closes it";

  const int other = writeEnd.get();
  Fd kept;
  kept = std::move(writeEnd);
  EXPECT_EQ(kept.release(), other);
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(isOpen(other)) << "release hands the descriptor back unclosed";
  Fd again(other);
  again.reset();
  EXPECT_FALSE(isOpen(other));
}

TEST(Fd, CloseReportsAndReleases) {
  auto [readEnd, writeEnd] = makePipe();
  const int raw = readEnd.get();
  EXPECT_EQ(readEnd.close(), 0);
  EXPECT_FALSE(readEnd);
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(readEnd.close(), 0) << "closing an empty holder is no failure";

  // A descriptor closed behind the holder's back: close must say so, not hide it.
  const int stolen = writeEnd.get();
  ASSERT_EQ(::close(stolen), 0);
  EXPECT_EQ(writeEnd.close(), EBADF);
  EXPECT_FALSE(writeEnd);
}

TEST(Fd, WriteAllAndReadAllMoveMoreThanAPipeHolds) {
  auto [readEnd, writeEnd] = makePipe();
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  int readResult = -1;
  std::thread reader([&, fd = readEnd.get()] { readResult = readAll(fd, got); });
  EXPECT_EQ(writeAll(writeEnd.get(), data), 0);
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(readResult, 0);
  EXPECT_EQ(got, data);

  EXPECT_EQ(writeAll(readEnd.get(), "x"), EBADF) << "a failure comes back as its errno";
  EXPECT_EQ(writeAll(-1, ""), 0) << "nothing to write, nothing to fail";
}

}  // namespace
}  // namespace sightcheck

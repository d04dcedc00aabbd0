/*
 * Tests the descriptor holder Fd and the transfer helpers readAll, writeAll and writeGathered on
 * real pipes. The ownership tests keep the raw number aside and ask the kernel through isOpen
 * whether it is still open. The transfer tests drain the pipe on a second thread while the test
 * thread writes, then close the write end so that the reader meets end of file and can be joined.
 */
#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace sightcheck {
namespace {

// F_GETFD fails on a closed number and changes nothing on an open one.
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
  // 26 divides no power of two, so a lost block of 4096 bytes would shift the letters by 14 and
  // show in the comparison.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  int readResult = -1;
  std::thread reader([&, fd = readEnd.get()] { readResult = readAll(fd, got); });
  EXPECT_EQ(writeAll(writeEnd.get(), data), 0);
  // The only write end has to close before the join, or readAll would wait for more bytes forever.
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(readResult, 0);
  EXPECT_EQ(got, data);

  EXPECT_EQ(writeAll(readEnd.get(), "x"), EBADF) << "a failure comes back as its errno";
  EXPECT_EQ(writeAll(-1, ""), 0) << "nothing to write, nothing to fail";
}

// Short writes end inside and between pieces on a one-page pipe; a write end left non-blocking
// meets EAGAIN as well. Every byte arrives once, in order.
TEST(Fd, GatheredWriteFinishesShortWritesAcrossPieces) {
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    auto [readEnd, writeEnd] = makePipe();
    ASSERT_GT(fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 0);
    if (nonBlocking) {
      ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
    }
    std::vector<std::string> texts;
    std::string want;
    for (size_t i = 0; i < 1500; ++i) {
      // Lengths run 0, 7, 14 up to 294, then 1, so empty pieces occur too; the 224250 bytes in all
      // are far more than the pipe holds.
      texts.push_back(std::string(i * 7 % 300, static_cast<char>('a' + i % 26)));
      want += texts.back();
    }
    // The views point into texts, which must not grow from here on.
    const std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string got;
    std::thread reader([&, fd = readEnd.get()] { (void)readAll(fd, got); });
    size_t written = 0;
    EXPECT_EQ(writeGathered(writeEnd.get(), pieces, written), 0);
    writeEnd.reset();
    reader.join();
    EXPECT_EQ(written, want.size());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace sightcheck

#include "journal.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/userfaultfd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fd.h"
#include "journal_fixture.h"
#include "stop.h"
#include "testing.h"
#include "text.h"
#include "tool_child.h"

namespace sightcheck {
namespace {

// Only appended to: the same file, its earlier bytes untouched, also behind a symbolic link.
TEST_F(JournalTest, AppendsWithoutRewriting) {
  struct Case {
    std::string name;
    std::string before;
    bool throughLink;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"one line", "# Review log\n", false},
      {"no final line feed", "# Review log\n- earlier entry", false},
      {"symbolic link", "# Review log\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journal = writeFile(temp / (c.name + ".md"), c.before);
    std::string named = journal;
    if (c.throughLink) {
      named = temp / (c.name + ".link");
      ASSERT_EQ(symlink(journal.c_str(), named.c_str()), 0);
    }
    const FileState before = fileState(journal);
    ToolChild tool(options(named));
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const FileState after = fileState(journal);
    EXPECT_EQ(after.inode, before.inode);
    ASSERT_GT(after.size, before.size);
    ASSERT_EQ(after.contents.substr(0, c.before.size()), c.before);
    expectEntry(after.contents.substr(c.before.size()), tip);
    EXPECT_EQ(tool.out(), "");
    EXPECT_NE(tool.err().find("Final report will be appended to " + named + "\n"),
              std::string::npos)
        << tool.err();
    if (c.throughLink) {
      struct stat link {};
      ASSERT_EQ(lstat(named.c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode));
    }
    // The next case fetches anew.
    tip = pushToOrigin(origin, 2);
  }
}

TEST_F(JournalTest, AMissingJournalIsNeverCreated) {
  const std::string journal = temp / "absent.md";
  ToolChild tool(options(journal));
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat info {};
  EXPECT_NE(lstat(journal.c_str(), &info), 0) << "the journal was created";
  expectEntry(tool.out(), tip);
  EXPECT_NE(tool.err().find("Final report will appear in stdout.\n"), std::string::npos)
      << tool.err();
}

// An entry goes out in one system call however many pieces it has, so that another run appending
// at the same moment cannot land between them. A packet-mode pipe shows each call as one read.
TEST(OutputDestinationTest, WritesAnEntryInOneCall) {
  std::vector<std::string> texts;
  std::string whole;
  for (int i = 0; i < 10; ++i) {
    texts.push_back("piece " + std::to_string(i) + "\n");
    whole += texts.back();
  }
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  for (const size_t maxPieces : {size_t{3}, size_t{10}, size_t{IOV_MAX}}) {
    SCOPED_TRACE(maxPieces);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_DIRECT | O_CLOEXEC), 0);
    Fd readEnd(fds[0]);
    OutputDestination destination = OutputDestination::appendingTo(Fd(fds[1]), "packets");
    EXPECT_EQ(destination.write(pieces, maxPieces), std::nullopt);
    EXPECT_EQ(destination.close(), std::nullopt);
    char buffer[4096];
    const ssize_t first = read(readEnd.get(), buffer, sizeof buffer);
    ASSERT_GT(first, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(first)), whole);
  }
}

// A page whose first touch, by the kernel too, waits until the test fills it: a write from it is
// under way for as long as the test likes.
class HeldPage {
 public:
  HeldPage() : size(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    faults = Fd(static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC)));
    uffdio_api api{};
    api.api = UFFD_API;
    page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uffdio_register region{};
    region.range.start = reinterpret_cast<uintptr_t>(page);
    region.range.len = size;
    region.mode = UFFDIO_REGISTER_MODE_MISSING;
    ready = faults && ioctl(faults.get(), UFFDIO_API, &api) == 0 && page != MAP_FAILED &&
            ioctl(faults.get(), UFFDIO_REGISTER, &region) == 0;
  }
  ~HeldPage() {
    if (page != MAP_FAILED)
      munmap(page, size);
  }

  // Why the page cannot be held here, or empty.
  std::string failure() const { return ready ? "" : "userfaultfd: " + reasonText(errno); }
  std::string_view view() const { return {static_cast<const char*>(page), size}; }
  // Blocks until something touches the page.
  bool awaitTouch() {
    uffd_msg message{};
    return read(faults.get(), &message, sizeof message) == sizeof message &&
           message.event == UFFD_EVENT_PAGEFAULT;
  }
  // Fills the page with fill, which lets the toucher go on.
  bool release(char fill) {
    std::string contents(size, fill);
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<uintptr_t>(page);
    copy.src = reinterpret_cast<uintptr_t>(contents.data());
    copy.len = size;
    return ioctl(faults.get(), UFFDIO_COPY, &copy) == 0;
  }

 private:
  size_t size;
  Fd faults;
  void* page = MAP_FAILED;
  bool ready = false;
};

// For a death test: appends an entry whose middle is a held page, sends the tool's stop while
// the write waits for that page, and releases the page once the stop has begun.
[[noreturn]] void appendDuringAStop(const std::string& journal) {
  alarm(120);
  installStopHandling();
  HeldPage held;
  if (!held.failure().empty()) {
    std::fprintf(stderr, "%s\n", held.failure().c_str());
    _exit(1);
  }
  std::thread stopper([&held] {
    // The write has reached the held page: the entry is half out.
    if (!held.awaitTouch())
      _exit(2);
    kill(getpid(), SIGTERM);
    while (!stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Long enough for a stop that does not wait to end the process first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!held.release('x'))
      _exit(3);
  });
  stopper.detach();
  OutputDestination destination = OutputDestination::appendingTo(
      Fd(open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)), journal);
  const std::string_view pieces[] = {"\n\n## entry\n\n", held.view(), "\n"};
  (void)destination.write(pieces);
  // The stop goes on once the write is done, and ends the process.
  for (;;)
    pause();
}

// A stop that comes while the entry is being appended to a journal file waits for the write, so
// the journal never keeps half an entry; then the stop ends the tool.
TEST(OutputDestinationDeathTest, AStopWaitsForTheEntryBeingAppended) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir tmp;
  const std::string journal = writeFile(tmp / "journal.md", "# Review log\n");
  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EXIT(appendDuringAStop(journal), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(readFile(journal),
            "# Review log\n\n\n## entry\n\n" + std::string(pageSize, 'x') + "\n");
}

// A standard output that was closed when the tool started holds the null device only so that no
// file takes its number: an entry due there is lost, and the log says so.
TEST_F(JournalTest, AClosedStandardOutputTakesNoEntry) {
  ToolOptions o = options("");
  o.out = Stream::closed;
  ToolChild tool(o);
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> log = logMessages(tool.err());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(),
            "Could not write code review log entry: write /dev/stdout: bad file descriptor");
}

TEST_F(JournalTest, TwoRunsAppendTwice) {
  const std::string journal = writeFile(temp / "journal.md", "# Review log\n");
  const FileState before = fileState(journal);
  std::vector<std::string> tips = {tip};
  std::vector<size_t> sizes = {static_cast<size_t>(before.size)};
  for (int run = 0; run < 2; ++run) {
    ToolChild tool(options(journal));
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    sizes.push_back(readFile(journal).size());
    tips.push_back(pushToOrigin(origin, 2));
  }
  const FileState after = fileState(journal);
  EXPECT_EQ(after.inode, before.inode);
  ASSERT_EQ(after.contents.substr(0, before.contents.size()), before.contents);
  expectEntry(after.contents.substr(sizes[0], sizes[1] - sizes[0]), tips[0]);
  expectEntry(after.contents.substr(sizes[1]), tips[1]);
}

// Nothing is written before the second ENTER, so a signal while the tool waits for it leaves
// the journal as it was.
TEST_F(JournalTest, SignalAtTheSecondPromptLeavesItUnchanged) {
  struct Case {
    std::string name;
    int signal;
    bool wholeGroup;
  };
  const Case cases[] = {
      {"interrupt", SIGINT, true},
      {"terminate", SIGTERM, false},
      {"hang up", SIGHUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journal = writeFile(temp / (c.name + ".md"), "# Review log\n");
    const FileState before = fileState(journal);
    ToolOptions o = options(journal);
    o.in = Stream::pipe;
    ToolChild tool(o);
    ASSERT_NO_FATAL_FAILURE(reachSecondPrompt(tool));
    ASSERT_EQ(kill(c.wholeGroup ? -tool.pid() : tool.pid(), c.signal), 0);
    const int status = tool.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const FileState after = fileState(journal);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.contents, before.contents);
    EXPECT_EQ(reapLeftovers(), 0);
    tip = pushToOrigin(origin, 2);
  }
}

// A journal that takes only part of the entry (disk full, quota; here a file size limit with
// SIGXFSZ ignored, so that the write fails with EFBIG) keeps none of it: the bytes this run added
// are taken back, and the whole entry goes to standard output.
TEST_F(JournalTest, AWriteThatFailsPartWayLeavesNoTornEntry) {
  struct Case {
    std::string name;
    size_t room;  // bytes the journal may still grow by
  };
  const Case cases[] = {{"part of the entry fits", 10}, {"nothing fits", 0}};
  const std::string before = "# Review log\n" + std::string(65536, 'x') + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journal = writeFile(temp / (c.name + ".md"), before);
    ToolOptions o = options(journal);
    o.wrapper = {
        "/bin/sh", "-c",
        "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(before.size() + c.room) + " \"$@\"",
        "sh"};
    ToolChild tool(o);
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(journal), before);
    expectEntry(tool.out(), tip);
    const std::string err = tool.err();
    EXPECT_NE(
        err.find("Could not write code review log entry: write " + journal + ": file too large\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("Final report will appear in stdout.\n"), std::string::npos) << err;
    tip = pushToOrigin(origin, 2);
  }
}

// An editor that saves by renaming a new file over the journal while the tool waits for the
// second ENTER: the entry goes to the file the path names then, never into the replaced one.
TEST_F(JournalTest, AJournalReplacedDuringThePromptIsOpenedAgain) {
  enum class Change { none, renamedOver, removed, linkRetargeted };
  struct Case {
    std::string name;
    Change change;
  };
  const Case cases[] = {
      {"left alone", Change::none},
      {"renamed over", Change::renamedOver},
      {"removed", Change::removed},
      {"symbolic link retargeted", Change::linkRetargeted},
  };
  const std::string reopened =
      "Journal file was replaced or removed while waiting; opening its "
      "path again: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir files;
    const std::string journal = writeFile(files / "journal.md", "# Old\n");
    // A second name keeps the first file reachable once the journal's name is taken from it.
    ASSERT_EQ(link(journal.c_str(), (files / "first.md").c_str()), 0);
    std::string named = journal;
    if (c.change == Change::linkRetargeted) {
      named = files / "journal.link";
      ASSERT_EQ(symlink(journal.c_str(), named.c_str()), 0);
    }
    ToolOptions o = options(named);
    o.in = Stream::pipe;
    ToolChild tool(o);
    ASSERT_NO_FATAL_FAILURE(reachSecondPrompt(tool));
    const std::string replacement = writeFile(files / "new.md", "# New\n");
    switch (c.change) {
      case Change::none:
        break;
      case Change::renamedOver:
        ASSERT_EQ(rename(replacement.c_str(), journal.c_str()), 0);
        break;
      case Change::removed:
        ASSERT_EQ(unlink(journal.c_str()), 0);
        break;
      case Change::linkRetargeted:
        ASSERT_EQ(symlink(replacement.c_str(), (files / "next.link").c_str()), 0);
        ASSERT_EQ(rename((files / "next.link").c_str(), named.c_str()), 0);
        break;
    }
    tool.writeInput("\n");
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = tool.err();
    const std::string first = readFile(files / "first.md");
    if (c.change == Change::none) {
      ASSERT_EQ(first.substr(0, 6), "# Old\n");
      expectEntry(first.substr(6), tip);
      EXPECT_EQ(err.find(reopened), std::string::npos) << err;
    } else {
      EXPECT_EQ(first, "# Old\n") << "the entry went into the replaced file";
      EXPECT_NE(err.find(reopened + named + "\n"), std::string::npos) << err;
    }
    const std::string now = readFile(replacement);
    switch (c.change) {
      case Change::none:
        EXPECT_EQ(now, "# New\n");
        EXPECT_EQ(tool.out(), "");
        break;
      case Change::renamedOver:
      case Change::linkRetargeted: {
        const std::string written = readFile(c.change == Change::renamedOver ? journal : named);
        ASSERT_EQ(written.substr(0, 6), "# New\n");
        expectEntry(written.substr(6), tip);
        EXPECT_EQ(tool.out(), "");
        EXPECT_NE(err.find(reopened + named + "\n"), std::string::npos);
        const size_t again = err.find("Final report will be appended to " + named + "\n");
        ASSERT_NE(again, std::string::npos) << err;
        EXPECT_NE(err.find("Final report will be appended to " + named + "\n", again + 1),
                  std::string::npos)
            << err;
        break;
      }
      case Change::removed:
        expectEntry(tool.out(), tip);
        EXPECT_NE(err.find("Final report will appear in stdout.\n"), std::string::npos) << err;
        struct stat info {};
        EXPECT_NE(lstat(journal.c_str(), &info), 0) << "the journal was created";
        break;
    }
    tip = pushToOrigin(origin, 2);
  }
}

// A FIFO as journal: written when something reads it, and at once passed over for standard
// output when nothing does, rather than holding the run in its open.
TEST_F(JournalTest, AFifoIsWrittenOnlyWithAReader) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader" : "no reader");
    const std::string journal = temp / (reader ? "read.fifo" : "unread.fifo");
    ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
    Fd readEnd;
    if (reader) {
      readEnd.reset(open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(readEnd.valid());
    }
    ToolChild tool(options(journal));
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (reader) {
      std::string entry;
      char buffer[65536];
      for (ssize_t n; (n = read(readEnd.get(), buffer, sizeof buffer)) > 0;)
        entry.append(buffer, static_cast<size_t>(n));
      expectEntry(entry, tip);
      EXPECT_EQ(tool.out(), "");
      EXPECT_NE(tool.err().find("Final report will be appended to " + journal + "\n"),
                std::string::npos)
          << tool.err();
    } else {
      expectEntry(tool.out(), tip);
      EXPECT_NE(
          tool.err().find("Could not open file for appending: [BRAMBLE_REVIEW_LOG] Error: open " +
                          journal + ": no such device or address\n"),
          std::string::npos)
          << tool.err();
      EXPECT_NE(tool.err().find("Final report will appear in stdout.\n"), std::string::npos);
    }
    tip = pushToOrigin(origin, 2);
  }
}

// A journal write that blocks (a FIFO nobody drains) must not hold off a stop: the tool ends on
// SIGTERM while its write waits.
TEST_F(JournalTest, AStopEndsAWriteThatBlocks) {
  const std::string journal = temp / "full.fifo";
  ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
  // Both ends, so the tool finds a reader, and a pipe of one page that nobody drains.
  Fd fifo(open(journal.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo.valid());
  const int capacity = fcntl(fifo.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  // An entry longer than the pipe: over a hundred lines of commits behind.
  pushToOrigin(origin, capacity / 40);

  ToolOptions o = options(journal);
  o.in = Stream::pipe;
  ToolChild tool(o);
  ASSERT_NO_FATAL_FAILURE(reachSecondPrompt(tool));
  tool.writeInput("\n");
  // A full pipe: the tool has written what fits of its entry, and waits.
  int queued = 0;
  for (int step = 0; step < 6000 && queued < capacity; ++step) {
    ASSERT_EQ(ioctl(fifo.get(), FIONREAD, &queued), 0);
    if (queued < capacity)
      usleep(10000);
  }
  ASSERT_EQ(queued, capacity) << "the tool never filled the pipe";
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  const int status = tool.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(reapLeftovers(), 0);
}

}  // namespace
}  // namespace sightcheck

// Listing a root: entries with any name bytes but "/" and NUL are made in a private directory,
// listed, compared with what was made, listed once more each as a root of its own, and removed;
// and the joining of a root and a name against "root, slash, name, then cleaned".
//
// The first byte gives each entry its kind, two bits per entry in turn: a file, a directory, a
// FIFO or a symbolic link to itself. The rest, split at NUL bytes and slashes, holds the names;
// its first two NUL-separated pieces are also joined as a root and a name.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "io.h"
#include "reference.h"
#include "scratch.h"
#include "text.h"

namespace {

constexpr size_t nameLimit = 255;  // NAME_MAX of the usual file systems
constexpr size_t entryLimit = 64;

enum class Kind { file, directory, fifo, loop };

struct Entry {
  std::string name;
  Kind kind;
};

// Byte order, the bytes compared as unsigned values.
bool byteLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

bool make(const std::string& path, Kind kind) {
  switch (kind) {
    case Kind::file: {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0)
        return false;
      close(fd);
      return true;
    }
    case Kind::directory:
      return mkdir(path.c_str(), 0755) == 0;
    case Kind::fifo:
      return mkfifo(path.c_str(), 0644) == 0;
    case Kind::loop: {
      // The link names itself, so following it fails.
      const size_t slash = path.rfind('/');
      return symlink(path.substr(slash + 1).c_str(), path.c_str()) == 0;
    }
  }
  return false;
}

void remove(const std::string& path, Kind kind) {
  SIGHTCHECK_CHECK((kind == Kind::directory ? rmdir(path.c_str()) : unlink(path.c_str())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned kinds = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  if (!input.empty())
    input.remove_prefix(1);

  const std::vector<std::string> pieces = fuzzing::splitAt(input, '\0');
  const std::string& dir = pieces[0];
  const std::string name = pieces.size() > 1 ? pieces[1] : "";
  const std::string joined = sightcheck::joinPath(dir, name);
  SIGHTCHECK_CHECK(joined == fuzzing::clean(dir + "/" + name));

  const std::string& root = fuzzing::scratchDirectory();
  const int freeBefore = fuzzing::lowestFreeDescriptor();
  std::vector<Entry> made;
  for (const std::string& piece : pieces) {
    for (std::string candidate : fuzzing::splitAt(piece, '/')) {
      if (candidate.size() > nameLimit)
        candidate.resize(nameLimit);
      if (candidate.empty() || candidate == "." || candidate == ".." || made.size() == entryLimit)
        continue;
      const auto kind = static_cast<Kind>(kinds >> (2 * (made.size() % 4)) & 3);
      if (make(root + "/" + candidate, kind)) {
        made.push_back(Entry{candidate, kind});
      } else {
        // Only a name made before may be refused.
        SIGHTCHECK_CHECK(errno == EEXIST);
      }
    }
  }
  std::sort(made.begin(), made.end(),
            [](const Entry& a, const Entry& b) { return byteLess(a.name, b.name); });

  sightcheck::Result<std::vector<sightcheck::FileInfo>> listing = sightcheck::listDirectory(root);
  SIGHTCHECK_CHECK(listing.ok());
  const std::vector<sightcheck::FileInfo>& entries = listing.value();
  SIGHTCHECK_CHECK(entries.size() == made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    const Entry& want = made[i];
    SIGHTCHECK_CHECK(entries[i].name == want.name);
    SIGHTCHECK_CHECK(entries[i].isDirectory == (want.kind == Kind::directory));
    const std::string child = sightcheck::joinPath(root, want.name);
    SIGHTCHECK_CHECK(child == root + "/" + want.name);
    sightcheck::Result<std::vector<sightcheck::FileInfo>> inner = sightcheck::listDirectory(child);
    switch (want.kind) {
      case Kind::directory:
        SIGHTCHECK_CHECK(inner.ok() && inner.value().empty());
        break;
      case Kind::file:
      case Kind::fifo:
        SIGHTCHECK_CHECK(!inner.ok() && inner.error().message == "readdirent: not a directory");
        break;
      case Kind::loop:
        SIGHTCHECK_CHECK(!inner.ok() &&
                         inner.error().message ==
                             "open " + child + ": too many levels of symbolic links");
        break;
    }
  }
  for (const Entry& entry : made)
    remove(root + "/" + entry.name, entry.kind);
  sightcheck::Result<std::vector<sightcheck::FileInfo>> emptied = sightcheck::listDirectory(root);
  SIGHTCHECK_CHECK(emptied.ok() && emptied.value().empty());
  SIGHTCHECK_CHECK(fuzzing::lowestFreeDescriptor() == freeBefore);
  return 0;
}

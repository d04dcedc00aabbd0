// Lexical cleaning against its properties and against a plain element-stack reference.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reference.h"
#include "text.h"

// Treats the raw bytes as a path, compares its cleaned form with the reference, checks that a
// second cleaning changes nothing, and then inspects the elements left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = sightcheck::lexicalClean(path);
  SIGHTCHECK_CHECK(clean == fuzzing::clean(path));
  SIGHTCHECK_CHECK(sightcheck::lexicalClean(clean) == clean);
  SIGHTCHECK_CHECK(!clean.empty());
  if (clean == "." || clean == "/")
    return 0;
  const bool rooted = clean[0] == '/';
  SIGHTCHECK_CHECK(rooted == (!path.empty() && path[0] == '/'));
  SIGHTCHECK_CHECK(clean.back() != '/');
  bool sawName = false;
  for (const std::string& element :
       fuzzing::splitAt(rooted ? std::string_view(clean).substr(1) : clean, '/')) {
    SIGHTCHECK_CHECK(!element.empty() && element != ".");
    if (element == "..") {
      // Leading ".." elements may stay only in a relative result: "../../a" passes, while "a/.."
      // must have become "." and "/.." must have become "/".
      SIGHTCHECK_CHECK(!rooted && !sawName);
    } else {
      sawName = true;
    }
  }
  return 0;
}

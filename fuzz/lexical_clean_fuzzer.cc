// Lexical cleaning against its properties and against a plain element-stack reference.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "text.h"

namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos)
      return out;
    start = slash + 1;
  }
}

std::string referenceClean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  for (const std::string_view element : elements(path)) {
    if (element.empty() || element == ".")
      continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0)
      out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = sightcheck::lexicalClean(path);
  SIGHTCHECK_CHECK(clean == referenceClean(path));
  SIGHTCHECK_CHECK(sightcheck::lexicalClean(clean) == clean);
  SIGHTCHECK_CHECK(!clean.empty());
  if (clean == "." || clean == "/")
    return 0;
  const bool rooted = clean[0] == '/';
  SIGHTCHECK_CHECK(rooted == (!path.empty() && path[0] == '/'));
  SIGHTCHECK_CHECK(clean.back() != '/');
  bool sawName = false;
  for (const std::string_view element :
       elements(rooted ? std::string_view(clean).substr(1) : clean)) {
    SIGHTCHECK_CHECK(!element.empty() && element != ".");
    if (element == "..") {
      SIGHTCHECK_CHECK(!rooted && !sawName);
    } else {
      sawName = true;
    }
  }
  return 0;
}

#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace sightcheck {

// A failure as the user sees it, plus the system's code so callers can ask "does not exist?"
// without parsing the text.
struct Error {
  std::string message;
  std::error_code code;

  bool notFound() const { return code == std::errc::no_such_file_or_directory; }
};

inline Error errnoError(std::string message, int errnum) {
  return Error{std::move(message), std::error_code(errnum, std::generic_category())};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state(std::move(value)) {}
  Result(Error error) : state(std::move(error)) {}
  bool ok() const { return state.index() == 0; }
  T& value() { return std::get<0>(state); }
  const T& value() const { return std::get<0>(state); }
  const Error& error() const { return std::get<1>(state); }

 private:
  std::variant<T, Error> state;
};

// A command may fail and still print what a caller reads, so both travel together.
struct Executed {
  std::string output;
  std::optional<Error> error;  // none: exit code 0
};

}  // namespace sightcheck

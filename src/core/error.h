// The one error type of library code: a message that carries its context. Commands turn it into
// their failure text.
#pragma once

#include <stdexcept>
#include <string>

namespace core {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  // A new error whose text is `context` followed by this error's text.
  Error with_context(const std::string& context) const { return Error(context + what()); }
};

}  // namespace core

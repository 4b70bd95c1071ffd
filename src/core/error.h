// The one error type of library code: a message that carries its context. Commands turn it into
// their failure text.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace core {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg), text_(msg) {}
  // The whole message; what() stops at the first NUL a page-supplied value may carry.
  const std::string& text() const { return text_; }
  // A new error whose text is `context` followed by this error's text.
  Error with_context(const std::string& context) const { return Error(context + text_); }

 private:
  std::string text_;
};

// The whole text of an error: core::Error's own text, what() for anything else.
inline std::string error_text(const std::exception& e) {
  if (auto* own = dynamic_cast<const Error*>(&e)) return own->text();
  return e.what();
}

}  // namespace core

#include "core/json.h"
#include "core/json_duplicates.h"

#include "core/error.h"

#include <cstdint>
#include <set>
#include <vector>

namespace core {

namespace {

struct DuplicateKey {
  std::string key;
};

// A SAX reader that builds nothing: it checks what the plain parser does not, the nesting depth and
// repeated keys, before the plain parser builds the value. (nlohmann's callback parser could check
// both while building, but it walks the enclosing container at the end of every object, so a long
// array of objects took quadratic time: a 16 MB chat history, 18 s.)
class Checker {
 public:
  enum class OnDuplicate { ignore, record, refuse };

  Checker(std::size_t max_depth, OnDuplicate on_duplicate, KeyPath* first_duplicate)
      : max_depth_(max_depth), on_duplicate_(on_duplicate), first_duplicate_(first_duplicate) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (on_duplicate_ == OnDuplicate::ignore) return true;
    auto& o = open_.back();
    o.key = k;
    if (o.keys.insert(k).second) return true;
    if (on_duplicate_ == OnDuplicate::refuse) throw DuplicateKey{k};
    if (first_duplicate_->empty())
      for (const auto& c : open_)
        if (c.object) first_duplicate_->push_back(c.key);
    return true;
  }

  // The parser's own error, as its plain parse throws it.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // An open container, with the keys seen so far (objects) and the key being read.
  struct Open {
    bool object;
    std::set<std::string> keys;
    std::string key;
  };

  bool open(bool object) {
    // The containers open around the one that starts here.
    if (open_.size() >= max_depth_)
      throw TooDeep("JSON nested deeper than " + std::to_string(max_depth_) + " levels");
    open_.push_back({object, {}, {}});
    return true;
  }
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  OnDuplicate on_duplicate_;
  KeyPath* first_duplicate_;
  std::vector<Open> open_;
};

template <class J>
J parse_checked(std::string_view text, Checker checker) {
  try {
    J::sax_parse(text.begin(), text.end(), &checker);
    return J::parse(text.begin(), text.end());
  } catch (const DuplicateKey& d) {
    throw Error("duplicate field `" + d.key + "`");
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace

json parse_limited(std::string_view text, std::size_t max_depth) { return parse_limited(text, max_depth, nullptr); }

json parse_limited(std::string_view text, std::size_t max_depth, KeyPath* first_duplicate) {
  if (first_duplicate) first_duplicate->clear();
  return parse_checked<json>(
      text, Checker(max_depth, first_duplicate ? Checker::OnDuplicate::record : Checker::OnDuplicate::ignore,
                    first_duplicate));
}

bool depth_exceeds(const json& v, std::size_t max_depth) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [j, depth] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    if (depth + 1 > max_depth) return true;
    for (const auto& child : *j) todo.emplace_back(&child, depth + 1);  // an object's values
  }
  return false;
}

json parse_strict(std::string_view text) {
  return parse_checked<json>(text, Checker(SIZE_MAX, Checker::OnDuplicate::refuse, nullptr));
}
ojson parse_strict_ordered(std::string_view text) {
  return parse_checked<ojson>(text, Checker(SIZE_MAX, Checker::OnDuplicate::refuse, nullptr));
}

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace core

#include "core/json.h"
#include "core/json_duplicates.h"

#include "core/error.h"

#include <set>
#include <vector>

namespace core {

namespace {

struct DuplicateKey {
  std::string key;
};

template <class J>
J parse_checked(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int /*depth*/, typename J::parse_event_t ev, J& parsed) {
    switch (ev) {
      case J::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case J::parse_event_t::object_end:
        keys.pop_back();
        break;
      case J::parse_event_t::key: {
        auto k = parsed.template get<std::string>();
        if (!keys.back().insert(k).second) throw DuplicateKey{k};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    throw Error("duplicate field `" + d.key + "`");
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace

json parse_limited(std::string_view text, std::size_t max_depth) { return parse_limited(text, max_depth, nullptr); }

json parse_limited(std::string_view text, std::size_t max_depth, KeyPath* first_duplicate) {
  // The open containers, each with the keys seen so far (objects) and the key being read.
  struct Open {
    bool object;
    std::set<std::string> keys;
    std::string key;
  };
  std::vector<Open> open;
  if (first_duplicate) first_duplicate->clear();
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // `depth` counts the containers open around the one that starts here.
        if (static_cast<std::size_t>(depth) >= max_depth)
          throw TooDeep("JSON nested deeper than " + std::to_string(max_depth) + " levels");
        if (first_duplicate) open.push_back({ev == json::parse_event_t::object_start, {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (first_duplicate && !open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (first_duplicate && !open.empty()) {
          auto& o = open.back();
          o.key = parsed.get<std::string>();
          if (!o.keys.insert(o.key).second && first_duplicate->empty())
            for (const auto& c : open)
              if (c.object) first_duplicate->push_back(c.key);
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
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

json parse_strict(std::string_view text) { return parse_checked<json>(text); }
ojson parse_strict_ordered(std::string_view text) { return parse_checked<ojson>(text); }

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

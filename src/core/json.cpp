#include "core/json.h"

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

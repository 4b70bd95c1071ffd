// Reading outside JSON while noting a repeated key, for readers that refuse such a text in their
// own words (the command transports name the argument the repeat lies in).
#pragma once

#include "core/json.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Where a text repeats a key: the keys of the objects around it, outermost first, then the
// repeated key (array elements add no step).
using KeyPath = std::vector<std::string>;

// As parse_limited, and the first key that an object of the text repeats goes to
// `*first_duplicate` (empty when none does); the value keeps the last of the repeated keys.
json parse_limited(std::string_view text, std::size_t max_depth, KeyPath* first_duplicate);

}  // namespace core

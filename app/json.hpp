#pragma once

#include <nlohmann/json.hpp>

namespace mirvo {

// JSON whose objects keep their members in insertion order: payloads that pages
// see list their members in a fixed order.
using Json = nlohmann::ordered_json;

}  // namespace mirvo

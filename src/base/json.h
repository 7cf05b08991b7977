// The one JSON value type of the system: nlohmann's order-preserving variant, so that written
// objects keep their records' declared key order.
#pragma once

#include <nlohmann/json.hpp>

namespace qor {

using Json = nlohmann::ordered_json;

}  // namespace qor

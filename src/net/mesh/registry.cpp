// Subnet registry reading, writing and pruning.
#include "net/mesh/registry.h"

#include <algorithm>

namespace qor::registry {

Decoded<SubnetRegistry> read_text(std::string_view text) {
  return read_json_strict<SubnetRegistry>(text);
}

std::expected<std::string, std::string> write_text(const SubnetRegistry& reg, int indent) {
  const Json value = write_json(reg);
  try {
    // `dump` throws on text that is not UTF-8; the catch turns that into an error value for the
    // caller.
    return value.dump(indent);
  } catch (const Json::type_error& e) {
    return std::unexpected(std::string("registry not writable: ") + e.what());
  }
}

size_t prune_instances(SubnetRegistry& reg, std::span<const std::string> stale) {
  size_t removed = 0;
  for (auto it = reg.by_id.begin(); it != reg.by_id.end();) {
    auto& list = it->second;
    const auto gone = std::remove_if(list.begin(), list.end(), [&](const Instance& i) {
      return std::find(stale.begin(), stale.end(), i.node) != stale.end();
    });
    // Counted before the erase, which moves `end()`. For nodes a, b, a with a stale, `gone` is at
    // index 1 and 2 are counted.
    removed += static_cast<size_t>(list.end() - gone);
    list.erase(gone, list.end());
    // Erasing from the map invalidates `it`, so the loop continues from the iterator `erase`
    // returns.
    it = list.empty() ? reg.by_id.erase(it) : std::next(it);
  }
  return removed;
}

}  // namespace qor::registry

// The subnet registry document: per subnet, the running instances of its nodes (filed under an
// id) and the labels of nodes. Other writers fill it; this system reads it, removes the
// instances of nodes that have gone (`prune_instances`) and writes it back, carrying every
// other field through unchanged.
//
//   auto reg = registry::read_text(text);            // strict: a declared key twice fails
//   size_t n = registry::prune_instances(*reg, {stale_node_hex});
//   auto out = registry::write_text(*reg);           // two-space indented
//
// JSON form: {"by_id": {id: [Instance...]}, "node_labels": {node id: NodeLabel}}, both maps
// always written, keys in ascending byte order; both may be absent when read. Within an
// Instance, optional fields are left out when absent (null reads as absent) and
// `shell_adapters` when empty. Unknown keys are skipped when read and dropped when written.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace qor::registry {

enum class Status : uint8_t { Active, Dormant, Suspended, Offline };

inline constexpr auto json_def(std::type_identity<Status>) {
  return string_enum<Status>("Status", "Active", "Dormant", "Suspended", "Offline");
}

struct Instance {
  std::string node;  // the node's id
  Status status = Status::Active;
  uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;  // the machine's label
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  bool operator==(const Instance&) const = default;
  static constexpr auto json_def() {
    return record<Instance>(
        "Instance", required("node", &Instance::node), required("status", &Instance::status),
        required("epoch", &Instance::epoch), optional("resources", &Instance::resources),
        optional("last_active_ms", &Instance::last_active_ms),
        defaulted("shell_adapters", &Instance::shell_adapters).omit_if_empty(),
        optional("node_label", &Instance::node_label),
        optional("machine_id", &Instance::machine_id),
        optional("endpoint_type", &Instance::endpoint_type));
  }
};

struct NodeLabel {
  std::string label;
  uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
  static constexpr auto json_def() {
    return record<NodeLabel>("NodeLabel", required("label", &NodeLabel::label),
                             required("epoch", &NodeLabel::epoch));
  }
};

struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  bool operator==(const SubnetRegistry&) const = default;
  static constexpr auto json_def() {
    return record<SubnetRegistry>("SubnetRegistry",
                                  defaulted("by_id", &SubnetRegistry::by_id),
                                  defaulted("node_labels", &SubnetRegistry::node_labels));
  }
};

// Reads a whole document or fails with the reader's text; there is no partial document.
Decoded<SubnetRegistry> read_text(std::string_view text);

// The document as JSON text, indented by `indent` spaces (-1: compact). Fails, writing
// nothing, for a text field that is not UTF-8, which no reader would take back.
std::expected<std::string, std::string> write_text(const SubnetRegistry& reg, int indent = 2);

// The instances of one list, in stored order, without copies.
inline std::span<const Instance> instances_iter(const std::vector<Instance>& list) {
  return list;
}

// Removes every instance whose `node` is one of `stale` (exact text), wherever it is filed,
// and every `by_id` entry whose list is then empty (already empty ones too). `node_labels` is
// left alone. Returns the number of instances removed.
size_t prune_instances(SubnetRegistry& reg, std::span<const std::string> stale);

}  // namespace qor::registry

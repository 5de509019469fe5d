// Plan ordering over plain ids: the smallest topological order by node id.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quiltra::node_editor {

struct PlanOrder {
    std::vector<int64_t> order;        // sources before sinks, smallest ready id first
    std::vector<int64_t> cycle_nodes;  // ascending; empty when every node was placed
};

// `node_ids` in node-map order (duplicates collapse onto the first), `edges` as
// (source node, destination node) in link order. Several edges between the same
// two nodes count as one dependency. Returns the id of an edge end that is not a
// node, or nullopt with `out` filled.
std::optional<int64_t> plan_order(const std::vector<int64_t>& node_ids,
                                  const std::vector<std::pair<int64_t, int64_t>>& edges,
                                  PlanOrder& out);

}  // namespace quiltra::node_editor

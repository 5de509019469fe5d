// Run-set logic over plain ids: wanted set, consumers, dirty propagation.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quiltra::node_editor {

using IdSet = std::unordered_set<int64_t>;
// node id -> source node ids of all its linked inputs, in plan link order
using SourceMap = std::unordered_map<int64_t, std::vector<int64_t>>;

// `targets` closed upstream through `sources`.
IdSet wanted_closure(const std::vector<int64_t>& targets, const SourceMap& sources);

// Ids of `order`, in order, that are in `want` (all of them when `want` is null).
std::vector<int64_t> run_order(const std::vector<int64_t>& plan_order, const IdSet* want);

// Sources of connections into the nodes of `run`; with `only_within`, only sources
// that are themselves in `run`.
IdSet consumer_sources(const std::vector<int64_t>& run, const SourceMap& sources, bool only_within);

// Adds to `dirty` every node of `run` reachable from a dirty node through links
// whose both ends are in `run`.
void propagate_dirty(const std::vector<int64_t>& run, const SourceMap& sources, IdSet& dirty);

}  // namespace quiltra::node_editor

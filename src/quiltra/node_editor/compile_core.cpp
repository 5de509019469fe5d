/*
 * Orders a graph's nodes for running by Kahn's topological sort, always taking the smallest ready
 * id next, and reports the nodes it could not place. plan_order maps the ids to dense slots and
 * builds a sorted, deduplicated successor row per slot. It then drains a min-heap of nodes that
 * have no unplaced predecessors into out.order. It returns the first edge endpoint not among the
 * node ids, leaving `out` empty, or nullopt once the order and any cycle_nodes are filled.
 */
#include "compile_core.hpp"

#include <algorithm>
#include <functional>
#include <queue>

namespace quiltra::node_editor {

std::optional<int64_t> plan_order(const std::vector<int64_t>& node_ids,
                                  const std::vector<std::pair<int64_t, int64_t>>& edges,
                                  PlanOrder& out) {
    out.order.clear();
    out.cycle_nodes.clear();
    IdMap<size_t> slot(node_ids.size());
    std::vector<int64_t> ids;
    ids.reserve(node_ids.size());
    for (int64_t id : node_ids)
        if (slot.emplace(id, ids.size()).second) ids.push_back(id);
    const size_t n = ids.size();

    // Successors as one flat array (compressed rows), then each row sorted by id and
    // deduplicated: several links between two nodes are one dependency.
    std::vector<std::pair<size_t, size_t>> e;
    e.reserve(edges.size());
    for (const auto& [src, dst] : edges) {
        const size_t* s = slot.find(src);
        if (!s) return src;
        const size_t* d = slot.find(dst);
        if (!d) return dst;
        e.emplace_back(*s, *d);
    }
    // Row offsets come from counting each source's edges and then summing them: edges 0→1, 0→2,
    // 1→2 give start [0, 2, 3, 3].
    std::vector<size_t> start(n + 1, 0);
    for (const auto& p : e) ++start[p.first + 1];
    for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<size_t> succ(e.size());
    {
        std::vector<size_t> fill(start.begin(), start.end() - 1);
        for (const auto& p : e) succ[fill[p.first]++] = p.second;
    }
    std::vector<size_t> end(n);
    std::vector<size_t> indeg(n, 0);
    for (size_t i = 0; i < n; ++i) {
        auto b = succ.begin() + (ptrdiff_t)start[i], x = succ.begin() + (ptrdiff_t)start[i + 1];
        // Deduplication leaves slack at the row's tail; end[i] marks where the row's kept entries
        // stop. In-degrees count distinct predecessors, and a self-loop makes its node never
        // ready.
        std::sort(b, x, [&](size_t a, size_t c) { return ids[a] < ids[c]; });
        x = std::unique(b, x);
        end[i] = (size_t)(x - succ.begin());
        for (auto it = b; it != x; ++it) ++indeg[*it];
    }

    // Min-heap on the id, so the order never depends on map or link order.
    auto greater_id = [&](size_t a, size_t b) { return ids[a] > ids[b]; };
    std::priority_queue<size_t, std::vector<size_t>, decltype(greater_id)> ready(greater_id);
    for (size_t i = 0; i < n; ++i)
        if (indeg[i] == 0) ready.push(i);
    out.order.reserve(n);
    while (!ready.empty()) {
        size_t cur = ready.top();
        ready.pop();
        out.order.push_back(ids[cur]);
        for (size_t k = start[cur]; k < end[cur]; ++k)
            if (--indeg[succ[k]] == 0) ready.push(succ[k]);
    }
    // A node whose in-degree never reaches zero is on a cycle or downstream of one. With edges
    // 1→2, 2→1 and 2→3, nothing is ready, so the order is empty and cycle_nodes is [1, 2, 3],
    // sorted by id rather than by slot.
    if (out.order.size() < n) {
        for (size_t i = 0; i < n; ++i)
            if (indeg[i] > 0) out.cycle_nodes.push_back(ids[i]);
        std::sort(out.cycle_nodes.begin(), out.cycle_nodes.end());
    }
    return std::nullopt;
}

}  // namespace quiltra::node_editor

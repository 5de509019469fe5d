#include "compile_core.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace quiltra::node_editor {

namespace {
struct PairHash {
    size_t operator()(const std::pair<size_t, size_t>& p) const noexcept {
        return std::hash<size_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
    }
};
}  // namespace

std::optional<int64_t> plan_order(const std::vector<int64_t>& node_ids,
                                  const std::vector<std::pair<int64_t, int64_t>>& edges,
                                  PlanOrder& out) {
    out.order.clear();
    out.cycle_nodes.clear();
    std::unordered_map<int64_t, size_t> slot;
    std::vector<int64_t> ids;
    slot.reserve(node_ids.size() * 2);
    for (int64_t id : node_ids) {
        if (slot.emplace(id, ids.size()).second) ids.push_back(id);
    }
    std::vector<std::vector<size_t>> succ(ids.size());
    std::vector<size_t> indeg(ids.size(), 0);
    std::unordered_set<std::pair<size_t, size_t>, PairHash> seen;
    seen.reserve(edges.size() * 2);
    for (const auto& [src, dst] : edges) {
        auto s = slot.find(src);
        if (s == slot.end()) return src;
        auto d = slot.find(dst);
        if (d == slot.end()) return dst;
        if (seen.emplace(s->second, d->second).second) {
            succ[s->second].push_back(d->second);
            ++indeg[d->second];
        }
    }
    // Min-heap on the id, so the order never depends on map or link order.
    auto greater_id = [&](size_t a, size_t b) { return ids[a] > ids[b]; };
    std::priority_queue<size_t, std::vector<size_t>, decltype(greater_id)> ready(greater_id);
    for (size_t i = 0; i < ids.size(); ++i)
        if (indeg[i] == 0) ready.push(i);
    out.order.reserve(ids.size());
    while (!ready.empty()) {
        size_t cur = ready.top();
        ready.pop();
        out.order.push_back(ids[cur]);
        auto& next = succ[cur];
        std::sort(next.begin(), next.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
        for (size_t n : next)
            if (--indeg[n] == 0) ready.push(n);
    }
    if (out.order.size() < ids.size()) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (indeg[i] > 0) out.cycle_nodes.push_back(ids[i]);
        std::sort(out.cycle_nodes.begin(), out.cycle_nodes.end());
    }
    return std::nullopt;
}

}  // namespace quiltra::node_editor

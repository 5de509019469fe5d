/*
 * Interns port names and ranks them, and sorts and subtracts link keys, for comparing the links of
 * two graphs. Names are added first and ranked once. Keys built from those ranks are then sorted
 * and differenced.
 */
#include "quiltra/node_editor/graph_diff_core.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace quiltra::node_editor {

std::uint32_t PortRanks::add(std::string_view utf8) {
    if (const std::uint32_t* id = ids_.find(utf8)) return *id;
    const std::uint32_t id = (std::uint32_t)names_.size();
    ids_.emplace(utf8, id);
    names_.push_back(utf8);
    return id;
}

void PortRanks::rank() {
    std::vector<std::uint32_t> order(names_.size());
    std::iota(order.begin(), order.end(), 0u);
    // Example: names added as "out", "in", "a" get ids 0, 1, 2; sorting gives order [2, 1, 0], so
    // the ranks are out 2, in 1, a 0.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
    rank_.assign(names_.size(), 0);
    for (std::uint32_t r = 0; r < order.size(); ++r) rank_[order[r]] = r;
}

std::vector<LinkKey> sorted_unique(std::vector<LinkKey> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::vector<LinkKey> sorted_difference(const std::vector<LinkKey>& a, const std::vector<LinkKey>& b) {
    std::vector<LinkKey> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

}  // namespace quiltra::node_editor

#include "quiltra/node_editor/graph_diff_core.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace quiltra::node_editor {

bool operator<(const LinkKey& a, const LinkKey& b) {
    return std::tie(a.from_node, a.from_port, a.to_node, a.to_port) <
           std::tie(b.from_node, b.from_port, b.to_node, b.to_port);
}

bool operator==(const LinkKey& a, const LinkKey& b) {
    return a.from_node == b.from_node && a.to_node == b.to_node && a.from_port == b.from_port &&
           a.to_port == b.to_port;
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

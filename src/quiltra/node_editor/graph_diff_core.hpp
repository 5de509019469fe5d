// Logical link identity shared by the graph diff and the three-way merge: plain C++ values,
// no interpreter.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace quiltra::node_editor {

// One link as the diff sees it, output side first. Nodes are given by rank: the position of
// the node id among all ids in ascending order, so ranks compare as the ids do. Port names
// are UTF-8, whose byte order is code-point order.
struct LinkKey {
    std::size_t from_node = 0;
    std::string from_port;
    std::size_t to_node = 0;
    std::string to_port;
};

bool operator<(const LinkKey& a, const LinkKey& b);
bool operator==(const LinkKey& a, const LinkKey& b);
inline bool operator!=(const LinkKey& a, const LinkKey& b) { return !(a == b); }

// Keys in link order (node, port, node, port), each once.
std::vector<LinkKey> sorted_unique(std::vector<LinkKey> keys);

// Elements of `a` not in `b`; both sorted and unique, the result too.
std::vector<LinkKey> sorted_difference(const std::vector<LinkKey>& a, const std::vector<LinkKey>& b);

}  // namespace quiltra::node_editor

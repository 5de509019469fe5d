// Logical link identity shared by the graph diff and the three-way merge: plain C++ values,
// no interpreter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quiltra::node_editor {

// Port names of one comparison, each once by its UTF-8, and their ranks in code-point order
// (UTF-8 byte order is code-point order). The texts must outlive the table.
class PortRanks {
public:
    std::uint32_t add(std::string_view utf8);  // the name's id: the same for equal names
    void rank();                               // after the last add
    std::uint32_t rank_of(std::uint32_t id) const { return rank_[id]; }
    std::string_view name(std::uint32_t id) const { return names_[id]; }
    std::size_t size() const { return names_.size(); }

private:
    std::unordered_map<std::string_view, std::uint32_t> ids_;
    std::vector<std::string_view> names_;
    std::vector<std::uint32_t> rank_;
};

// One link as the diff sees it, output side first. Nodes are given by rank: the position of
// the node id among all ids in ascending order, so ranks compare as the ids do; ports by their
// PortRanks rank, so they compare as the names do.
struct LinkKey {
    std::uint32_t from_node = 0;
    std::uint32_t from_port = 0;
    std::uint32_t to_node = 0;
    std::uint32_t to_port = 0;
};

inline bool operator<(const LinkKey& a, const LinkKey& b) {
    if (a.from_node != b.from_node) return a.from_node < b.from_node;
    if (a.from_port != b.from_port) return a.from_port < b.from_port;
    if (a.to_node != b.to_node) return a.to_node < b.to_node;
    return a.to_port < b.to_port;
}
inline bool operator==(const LinkKey& a, const LinkKey& b) {
    return a.from_node == b.from_node && a.from_port == b.from_port && a.to_node == b.to_node &&
           a.to_port == b.to_port;
}
inline bool operator!=(const LinkKey& a, const LinkKey& b) { return !(a == b); }

struct LinkKeyHash {
    std::size_t operator()(const LinkKey& k) const {
        std::uint64_t a = (std::uint64_t)k.from_node << 32 | k.from_port;
        std::uint64_t b = (std::uint64_t)k.to_node << 32 | k.to_port;
        a *= 0x9e3779b97f4a7c15ull;
        b = (b ^ (b >> 29)) * 0xbf58476d1ce4e5b9ull;
        return (std::size_t)(a ^ (a >> 32) ^ b);
    }
};

// Keys in link order (node, port, node, port), each once.
std::vector<LinkKey> sorted_unique(std::vector<LinkKey> keys);

// Elements of `a` not in `b`; both sorted and unique, the result too.
std::vector<LinkKey> sorted_difference(const std::vector<LinkKey>& a, const std::vector<LinkKey>& b);

}  // namespace quiltra::node_editor

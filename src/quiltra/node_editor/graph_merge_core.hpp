// Decisions of the three-way graph merge on plain C++ values: which version of an item wins,
// which links survive and in which order, and the dense renumbering of ports and links.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "quiltra/node_editor/graph_diff_core.hpp"

namespace quiltra::node_editor::merge {

enum class Prefer { Ours, Theirs };
enum class Side { Base, Ours, Theirs };

// What an item becomes: dropped, one side's version, or (two different additions of the same
// id) both, the preferred one under its id and the other under a new one.
enum class Pick { None, Ours, Theirs, Both };

struct Decision {
    Pick pick = Pick::None;
    bool conflict = false;
};

// Compares the versions of two sides; only ever called for sides that hold the item.
using SideEqual = std::function<bool(Side, Side)>;

// Three-way choice for one item held by some of base, ours and theirs. A one-sided change or
// deletion against an unchanged other side stands; two different changes give the preferred
// side's version and a conflict. With all three present the comparisons run in the order
// ours-theirs, ours-base, theirs-base. `keep_both_added` turns two different additions (no
// base) into Pick::Both without a conflict.
Decision decide(bool in_base, bool in_ours, bool in_theirs, Prefer prefer, const SideEqual& equal,
                bool keep_both_added = false);

// One input's links: key to the position of its first occurrence in that input's link list.
using SideLinks = DenseMap<LinkKey, std::size_t, LinkKeyHash>;

struct LinkMerge {
    std::vector<LinkKey> links;              // merged links in link order
    std::vector<LinkKey> removed_by_ours;    // base links ours removed and theirs kept, in link order
    std::vector<LinkKey> removed_by_theirs;  // base links theirs removed and ours kept, in link order
};

// Links kept by both sides and links added by either side stay; a link removed by both is
// gone. A base link that one side removed and the other kept goes the preferred side's way and
// is listed as a conflict. Last, links with an end node that is not in the merged graph
// (`survives`, by node rank) are dropped; their conflicts stay listed. The result is in link
// order, whatever order the inputs listed their links in.
LinkMerge merge_links(const SideLinks& base, const SideLinks& ours, const SideLinks& theirs, Prefer prefer,
                      const std::vector<bool>& survives);

// Ports of one merged node (port ranks, as in LinkKey), each list in the order ids are handed
// out.
struct NodePorts {
    std::size_t node = 0;  // rank
    std::vector<std::uint32_t> in, out;
};

// (node rank, is output, port) -> attribute id
class PortLookup {
public:
    void set(std::size_t node, bool out, std::uint32_t port, std::int64_t id) { ids_.set(key(node, out, port), id); }
    // The attribute id, or -1.
    std::int64_t find(std::size_t node, bool out, std::uint32_t port) const {
        const std::int64_t* id = ids_.find(key(node, out, port));
        return id ? *id : -1;
    }
    void reserve(std::size_t n) { ids_.reserve(n); }

private:
    static std::uint64_t key(std::size_t node, bool out, std::uint32_t port) {
        return (std::uint64_t)node << 33 | (std::uint64_t)out << 32 | port;
    }
    DenseMap<std::uint64_t, std::int64_t, IntHash> ids_;
};

struct AttrNumbering {
    std::vector<std::vector<std::int64_t>> in_ids, out_ids;  // per node, parallel to the port lists
    PortLookup lookup;
    std::int64_t next_attr_id = 100;
};

// Dense attribute ids from 100: each node's inputs, then its outputs, node after node.
AttrNumbering number_ports(const std::vector<NodePorts>& nodes);

struct NumberedLink {
    std::size_t index = 0;  // position in the list given
    std::int64_t id = 0, start_attr = 0, end_attr = 0;
};

struct LinkNumbering {
    std::vector<NumberedLink> links;
    std::vector<std::size_t> missing_port;  // positions of links naming a port their node lacks
    std::int64_t next_link_id = 1000;
};

// Link ids from 1000 in the order given, without gaps: a link whose port is missing takes no id.
LinkNumbering number_links(const std::vector<LinkKey>& links, const PortLookup& lookup);

}  // namespace quiltra::node_editor::merge

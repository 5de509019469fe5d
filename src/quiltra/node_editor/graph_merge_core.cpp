/*
 * Carries out the merge steps on plain C++ values: a three-way choice for one item, the merge of
 * link sets with their conflict lists, and the numbering of ports and links. decide looks only at
 * which sides hold an item and at the SideEqual results. merge_links works on link keys alone and
 * uses `survives` as its only view of the merged nodes. number_ports hands out attribute ids from
 * 100 and fills the PortLookup that number_links reads, so ports have to be numbered before links.
 * number_links then hands out link ids from 1000.
 */
#include "quiltra/node_editor/graph_merge_core.hpp"

#include <algorithm>

namespace quiltra::node_editor::merge {

namespace {

Pick preferred(Prefer p) { return p == Prefer::Ours ? Pick::Ours : Pick::Theirs; }

}  // namespace

// An item no side holds gives Pick::None. `equal` is asked only about sides whose flag is set, so
// a caller's comparator never sees a missing version.
Decision decide(bool b, bool o, bool t, Prefer prefer, const SideEqual& equal, bool keep_both_added) {
    if (!b) {
        if (!o && !t) return {Pick::None, false};
        if (!t) return {Pick::Ours, false};
        if (!o) return {Pick::Theirs, false};
        if (equal(Side::Ours, Side::Theirs)) return {Pick::Ours, false};
        if (keep_both_added) return {Pick::Both, false};
        return {preferred(prefer), true};
    }
    // Present in base and deleted by both sides: an agreed deletion, with no conflict.
    if (!o && !t) return {Pick::None, false};
    if (!o) {
        if (equal(Side::Theirs, Side::Base)) return {Pick::None, false};
        // Ours deleted an item that theirs changed. Preferring ours keeps the deletion and
        // preferring theirs keeps their version; both cases are conflicts.
        return {prefer == Prefer::Ours ? Pick::None : Pick::Theirs, true};
    }
    if (!t) {
        if (equal(Side::Ours, Side::Base)) return {Pick::None, false};
        return {prefer == Prefer::Ours ? Pick::Ours : Pick::None, true};
    }
    // The order of these checks matters. When all three versions are equal, the first test already
    // returns Ours, so the base comparisons never run.
    if (equal(Side::Ours, Side::Theirs)) return {Pick::Ours, false};
    if (equal(Side::Ours, Side::Base)) return {Pick::Theirs, false};
    if (equal(Side::Theirs, Side::Base)) return {Pick::Ours, false};
    return {preferred(prefer), true};
}

LinkMerge merge_links(const SideLinks& base, const SideLinks& ours, const SideLinks& theirs, Prefer prefer,
                      const std::vector<bool>& survives) {
    auto ends_survive = [&](const LinkKey& k) {
        return k.from_node < survives.size() && k.to_node < survives.size() && survives[k.from_node] &&
               survives[k.to_node];
    };
    LinkMerge out;
    std::vector<LinkKey> merged;
    merged.reserve(base.size() + ours.size() / 8 + theirs.size() / 8);
    for (const auto& [k, pos] : base) {
        (void)pos;
        // A link in neither ours nor theirs was removed by both sides, so no branch takes it and
        // it is dropped.
        const bool o = ours.count(k) != 0, t = theirs.count(k) != 0;
        if (o && t) {
            merged.push_back(k);
        } else if (o) {
            out.removed_by_theirs.push_back(k);
            if (prefer == Prefer::Ours) merged.push_back(k);
        } else if (t) {
            out.removed_by_ours.push_back(k);
            if (prefer == Prefer::Theirs) merged.push_back(k);
        }
    }
    // Additions: every ours key that is not in base, then the theirs keys that are in neither base
    // nor ours, so a link both sides added appears once.
    for (const auto& [k, pos] : ours)
        if (!base.count(k)) merged.push_back(k);
    for (const auto& [k, pos] : theirs)
        if (!base.count(k) && !ours.count(k)) merged.push_back(k);
    // Filtering runs after the conflict lists are filled. A one-sided removal whose end node is
    // gone is still reported, even though the link is not kept.
    merged.erase(std::remove_if(merged.begin(), merged.end(), [&](const LinkKey& k) { return !ends_survive(k); }),
                 merged.end());
    // Sorting by LinkKey's ordering makes the output independent of the hash-map iteration order
    // of the three inputs.
    std::sort(merged.begin(), merged.end());
    std::sort(out.removed_by_ours.begin(), out.removed_by_ours.end());
    std::sort(out.removed_by_theirs.begin(), out.removed_by_theirs.end());
    out.links = std::move(merged);
    return out;
}

AttrNumbering number_ports(const std::vector<NodePorts>& nodes) {
    AttrNumbering out;
    std::int64_t next = 100;
    out.in_ids.reserve(nodes.size());
    out.out_ids.reserve(nodes.size());
    std::size_t ports = 0;
    for (const NodePorts& n : nodes) ports += n.in.size() + n.out.size();
    out.lookup.reserve(ports);
    for (const NodePorts& n : nodes) {
        std::vector<std::int64_t> in_ids, out_ids;
        for (std::uint32_t p : n.in) {
            in_ids.push_back(next);
            // Within a node the input ports come before the outputs. For example, a first node
            // with 2 inputs and 1 output gets ids 100, 101 and 102, and the next node starts at
            // 103.
            out.lookup.set(n.node, false, p, next++);
        }
        for (std::uint32_t p : n.out) {
            out_ids.push_back(next);
            out.lookup.set(n.node, true, p, next++);
        }
        out.in_ids.push_back(std::move(in_ids));
        out.out_ids.push_back(std::move(out_ids));
    }
    out.next_attr_id = next;
    return out;
}

LinkNumbering number_links(const std::vector<LinkKey>& links, const PortLookup& lookup) {
    LinkNumbering out;
    std::int64_t next = 1000;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const LinkKey& k = links[i];
        const std::int64_t s = lookup.find(k.from_node, true, k.from_port);
        const std::int64_t e = lookup.find(k.to_node, false, k.to_port);
        // PortLookup::find returns -1 for an unknown port. Such a link takes no id, so the ids
        // that follow stay consecutive.
        if (s < 0 || e < 0) {
            out.missing_port.push_back(i);
            continue;
        }
        out.links.push_back({i, next++, s, e});
    }
    out.next_link_id = next;
    return out;
}

}  // namespace quiltra::node_editor::merge

/*
 * Checks the three-way merge of node-graph links. decide is expected to choose a side for one item
 * from whether base, ours and theirs hold it, asking its comparison only for the pairs the rule
 * needs. merge_links applies this to every link, drops links to nodes that do not survive, and
 * lists removals the other side kept. The numbering functions give ports and links dense ids. Link
 * keys carry port ranks from one shared PortRanks, so the helpers below turn names into those
 * ranks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "quiltra/node_editor/graph_merge_core.hpp"

namespace qn = quiltra::node_editor;
namespace qm = quiltra::node_editor::merge;
using qm::Pick;
using qm::Prefer;
using qm::Side;

namespace {

// The ranks of every port name these tests use, in code-point order.
std::uint32_t P(const char* name) {
    // Built once on first use from every name the tests use, then ranked, so each name keeps one
    // rank for the whole run; add on a known name returns its existing handle.
    static qn::PortRanks ranks = [] {
        qn::PortRanks r;
        for (const char* n : {"o", "i", "items", "out", "a", "b", "y", "gone", "x", "z", "B", "\xc3\xa9"}) r.add(n);
        r.rank();
        return r;
    }();
    return ranks.rank_of(ranks.add(name));
}

// A link from node from's output port out to node to's input port in.
qn::LinkKey L(std::uint32_t from, const char* out, std::uint32_t to, const char* in) {
    return {from, P(out), to, P(in)};
}

qm::SideLinks links(const std::vector<qn::LinkKey>& keys) {
    qm::SideLinks s;
    // Each key maps to its position in the list, so a side's listing order travels with its links.
    for (std::size_t i = 0; i < keys.size(); ++i) s.emplace(keys[i], i);
    return s;
}

}  // namespace

// The three booleans say whether base, ours and theirs hold the item; the callback answers whether
// two sides are equal, so returning false makes every pair differ.
TEST(GraphMergeDecide, ComparesOnlyWhatTheRuleNeedsInOrder) {
    std::vector<std::pair<Side, Side>> asked;
    auto all_different = [&](Side a, Side b) {
        asked.emplace_back(a, b);
        return false;
    };
    // Present in all three and all different, so it is a conflict settled by the preference.
    const qm::Decision d = qm::decide(true, true, true, Prefer::Theirs, all_different);
    EXPECT_EQ(d.pick, Pick::Theirs);
    EXPECT_TRUE(d.conflict);
    const std::vector<std::pair<Side, Side>> order = {
        {Side::Ours, Side::Theirs}, {Side::Ours, Side::Base}, {Side::Theirs, Side::Base}};
    EXPECT_EQ(asked, order);

    asked.clear();
    // Ours lacks the item, so only theirs is compared with base.
    qm::decide(true, false, true, Prefer::Ours, all_different);
    EXPECT_EQ(asked, (std::vector<std::pair<Side, Side>>{{Side::Theirs, Side::Base}}));
    asked.clear();
    // Held only by ours, so no comparison is asked.
    qm::decide(false, true, false, Prefer::Ours, all_different);
    EXPECT_TRUE(asked.empty());
}

// Added by both sides with different content: a true last argument keeps both without a conflict,
// while false picks the preferred side and reports a conflict.
TEST(GraphMergeDecide, DifferentAdditionsAreKeptBothOnlyWhenAsked) {
    auto differ = [](Side, Side) { return false; };
    EXPECT_EQ(qm::decide(false, true, true, Prefer::Ours, differ, true).pick, Pick::Both);
    EXPECT_FALSE(qm::decide(false, true, true, Prefer::Ours, differ, true).conflict);
    const qm::Decision one = qm::decide(false, true, true, Prefer::Theirs, differ, false);
    EXPECT_EQ(one.pick, Pick::Theirs);
    EXPECT_TRUE(one.conflict);
}

struct LinkCase {
    const char* name;
    std::vector<qn::LinkKey> base, ours, theirs;
    // survives[n] says whether node n is kept.
    std::vector<bool> survives;  // by node rank
    std::vector<qn::LinkKey> merged_ours, merged_theirs;  // under each preference
    // Links that one side removed while the other kept them.
    std::vector<qn::LinkKey> removed_by_ours, removed_by_theirs;  // in link order
};

class GraphMergeLinks : public ::testing::TestWithParam<LinkCase> {};

// Both preferences run on each case; the wanted links are sorted before comparing, but the removal
// lists must already come in link order.
TEST_P(GraphMergeLinks, Merges) {
    const LinkCase& c = GetParam();
    for (Prefer prefer : {Prefer::Ours, Prefer::Theirs}) {
        const qm::LinkMerge m = qm::merge_links(links(c.base), links(c.ours), links(c.theirs), prefer, c.survives);
        std::vector<qn::LinkKey> want = prefer == Prefer::Ours ? c.merged_ours : c.merged_theirs;
        std::sort(want.begin(), want.end());
        const char* side = prefer == Prefer::Ours ? "ours" : "theirs";
        EXPECT_EQ(m.links, want) << c.name << ", prefer " << side;
        // The conflicts do not depend on the preference.
        EXPECT_EQ(m.removed_by_ours, c.removed_by_ours) << c.name << ", prefer " << side;
        EXPECT_EQ(m.removed_by_theirs, c.removed_by_theirs) << c.name << ", prefer " << side;
    }
}

// Four nodes, all kept.
const std::vector<bool> kAllKept(4, true);

// In removed by ours, ours dropped 1→2 while theirs kept it: preferring ours removes it,
// preferring theirs keeps it, and either way it is listed in removed_by_ours. In kept towards a
// node that is gone, node 2 does not survive, so the link goes under both preferences, yet theirs'
// removal is still listed. In conflicts in link order, node 0's links come before those of nodes 1
// and 2, and port a comes before b.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphMergeLinks,
    ::testing::Values(
        LinkCase{"kept by both", {L(0, "o", 2, "i")}, {L(0, "o", 2, "i")}, {L(0, "o", 2, "i")}, kAllKept,
                 {L(0, "o", 2, "i")}, {L(0, "o", 2, "i")}, {}, {}},
        LinkCase{"rewired by theirs",
                 {L(0, "o", 2, "i")},
                 {L(0, "o", 2, "i")},
                 {L(1, "o", 2, "i")},
                 kAllKept,
                 {L(0, "o", 2, "i"), L(1, "o", 2, "i")},
                 {L(1, "o", 2, "i")},
                 {},
                 {L(0, "o", 2, "i")}},
        LinkCase{"removed by ours",
                 {L(0, "o", 2, "i"), L(1, "o", 2, "i")},
                 {L(0, "o", 2, "i")},
                 {L(0, "o", 2, "i"), L(1, "o", 2, "i")},
                 kAllKept,
                 {L(0, "o", 2, "i")},
                 {L(0, "o", 2, "i"), L(1, "o", 2, "i")},
                 {L(1, "o", 2, "i")},
                 {}},
        LinkCase{"removed by both", {L(0, "o", 2, "i")}, {}, {}, kAllKept, {}, {}, {}, {}},
        LinkCase{"added by both", {}, {L(0, "o", 2, "i")}, {L(0, "o", 2, "i")}, kAllKept, {L(0, "o", 2, "i")},
                 {L(0, "o", 2, "i")}, {}, {}},
        LinkCase{"kept towards a node that is gone",
                 {L(0, "o", 2, "i")},
                 {L(0, "o", 2, "i")},
                 {},
                 {true, true, false},
                 {},
                 {},
                 {},
                 {L(0, "o", 2, "i")}},
        LinkCase{"added towards a node that is gone", {}, {L(0, "o", 2, "i")}, {}, {true, true, false}, {}, {}, {},
                 {}},
        LinkCase{"conflicts in link order",
                 {L(2, "o", 3, "i"), L(1, "o", 3, "i"), L(0, "o", 3, "b"), L(0, "o", 3, "a")},
                 {L(2, "o", 3, "i"), L(0, "o", 3, "a")},
                 {L(1, "o", 3, "i"), L(0, "o", 3, "b")},
                 kAllKept,
                 {L(0, "o", 3, "a"), L(2, "o", 3, "i")},
                 {L(0, "o", 3, "b"), L(1, "o", 3, "i")},
                 {L(0, "o", 3, "b"), L(1, "o", 3, "i")},
                 {L(0, "o", 3, "a"), L(2, "o", 3, "i")}}),
    [](const ::testing::TestParamInfo<LinkCase>& info) {
        // Parameter names may hold only letters, digits and underscores, so "kept by both" becomes
        // kept_by_both.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Ours adds 2→3 on port b and theirs adds 2→3 on items; the two keys differ, so both are kept, and
// the result comes in key order.
TEST(GraphMergeLinkOrder, MergedLinksComeInLinkOrderWhateverTheListsSay) {
    // Each side lists its links in another order; theirs adds one, ours another.
    const std::vector<qn::LinkKey> base = {L(1, "o", 3, "items"), L(0, "o", 3, "items")};
    const std::vector<qn::LinkKey> ours = {L(2, "o", 3, "b"), L(1, "o", 3, "items"), L(0, "o", 3, "items")};
    const std::vector<qn::LinkKey> theirs = {L(0, "o", 3, "items"), L(2, "o", 3, "items"), L(1, "o", 3, "items")};
    const std::vector<qn::LinkKey> want = {L(0, "o", 3, "items"), L(1, "o", 3, "items"), L(2, "o", 3, "b"),
                                           L(2, "o", 3, "items")};
    EXPECT_EQ(qm::merge_links(links(base), links(ours), links(theirs), Prefer::Ours, kAllKept).links, want);
    // Swapping the sides and the preference must give the same links.
    EXPECT_EQ(qm::merge_links(links(base), links(theirs), links(ours), Prefer::Theirs, kAllKept).links, want);
}

TEST(GraphMergeNumbering, PortsAreDenseAndMissingPortsTakeNoLinkId) {
    // Each entry is a node, its input ports, then its output ports.
    const std::vector<qm::NodePorts> ports = {{0, {}, {P("out")}}, {4, {P("a"), P("b")}, {P("y")}}};
    // Ids start at 100 and run node by node, inputs before outputs: node 0's output gets 100, node
    // 4's inputs a and b get 101 and 102, and its output y gets 103.
    const qm::AttrNumbering an = qm::number_ports(ports);
    EXPECT_EQ(an.out_ids[0], std::vector<std::int64_t>({100}));
    EXPECT_EQ(an.in_ids[1], std::vector<std::int64_t>({101, 102}));
    EXPECT_EQ(an.out_ids[1], std::vector<std::int64_t>({103}));
    EXPECT_EQ(an.next_attr_id, 104);

    const qm::LinkNumbering ln =
        qm::number_links({L(0, "out", 4, "gone"), L(0, "out", 4, "b"), L(4, "y", 4, "a")}, an.lookup);
    ASSERT_EQ(ln.links.size(), 2u);
    EXPECT_EQ(ln.missing_port, std::vector<std::size_t>({0}));
    EXPECT_EQ(ln.links[0].id, 1000);
    EXPECT_EQ(ln.links[0].start_attr, 100);
    EXPECT_EQ(ln.links[0].end_attr, 102);
    EXPECT_EQ(ln.links[1].id, 1001);
    EXPECT_EQ(ln.next_link_id, 1002);
}

TEST(GraphLinkKey, OrdersNodesThenPortsByCodePoint) {
    qn::PortRanks r;
    // add returns a handle for the name, and adding a name again gives the same handle; ranks
    // exist only after rank().
    const std::uint32_t e = r.add("\xc3\xa9"), a = r.add("a"), big_b = r.add("B");
    EXPECT_EQ(r.add("a"), a);
    r.rank();
    EXPECT_LT(r.rank_of(big_b), r.rank_of(a));
    EXPECT_LT(r.rank_of(a), r.rank_of(e));
    // "B" < "a" < "é" (UTF-8 bytes above 0x7f sort after ASCII, as code points do).
    std::vector<qn::LinkKey> keys = {L(1, "o", 3, "\xc3\xa9"), L(1, "o", 3, "a"), L(0, "z", 9, "x"), L(1, "o", 3, "B"),
                                     L(1, "o", 3, "a")};
    // Sorting puts the key from node 0 first and removes the duplicate "a" key, leaving four.
    keys = qn::sorted_unique(keys);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].from_node, 0u);
    EXPECT_EQ(keys[1].to_port, P("B"));
    EXPECT_EQ(keys[2].to_port, P("a"));
    EXPECT_EQ(keys[3].to_port, P("\xc3\xa9"));
}

/*
 * Checks the node editor's planning helpers on small hand-made graphs. plan_order is expected to
 * give a topological order that takes the smallest ready id first, to set aside nodes on a cycle
 * or downstream of one, and to report an edge end that is not a node. The run-set helpers work on
 * a SourceMap from each node to the nodes it reads: they widen a wanted set upstream, filter a run
 * by it, collect sources and spread dirtiness downstream.
 */
#include <gtest/gtest.h>

#include "quiltra/node_editor/compile_core.hpp"
#include "quiltra/node_editor/runtime_core.hpp"

using namespace quiltra::node_editor;

namespace {

// Each edge {a, b} makes a run before b; cycle lists, sorted, the nodes left out of the order.
struct OrderCase {
    const char* name;
    std::vector<int64_t> nodes;
    std::vector<std::pair<int64_t, int64_t>> edges;
    std::vector<int64_t> order;
    std::vector<int64_t> cycle;
};

class PlanOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PlanOrderTest, SmallestReadyIdFirst) {
    const OrderCase& c = GetParam();
    PlanOrder out;
    // An empty optional means every edge end was a known node.
    ASSERT_FALSE(plan_order(c.nodes, c.edges, out).has_value());
    EXPECT_EQ(out.order, c.order);
    EXPECT_EQ(out.cycle_nodes, c.cycle);
}

// In late_ready_node_waits, 2 and 3 start ready, so 2 is taken as the smaller, then 3, which frees
// 1. In self_loop_and_downstream, node 1 never becomes ready and holds back 2, leaving only 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanOrderTest,
    ::testing::Values(OrderCase{"empty", {}, {}, {}, {}},
                      OrderCase{"unlinked_any_map_order", {9, 2, 5}, {}, {2, 5, 9}, {}},
                      OrderCase{"late_ready_node_waits", {1, 2, 3}, {{3, 1}}, {2, 3, 1}, {}},
                      OrderCase{"duplicate_edges_count_once", {1, 2}, {{1, 2}, {1, 2}}, {1, 2}, {}},
                      OrderCase{"diamond", {4, 3, 2, 1}, {{1, 3}, {1, 2}, {3, 4}, {2, 4}}, {1, 2, 3, 4}, {}},
                      OrderCase{"self_loop_and_downstream", {1, 2, 3}, {{1, 1}, {1, 2}}, {3}, {1, 2}},
                      OrderCase{"two_cycle", {5, 2, 7}, {{5, 2}, {2, 5}}, {7}, {2, 5}},
                      OrderCase{"duplicate_ids_collapse", {3, 3, 1}, {}, {1, 3}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The returned id is the unknown end, whether it is an edge's target (8) or its source (7).
TEST(PlanOrder, ReportsEdgeEndThatIsNotANode) {
    PlanOrder out;
    EXPECT_EQ(plan_order({1, 2}, {{1, 2}, {2, 8}}, out), std::optional<int64_t>(8));
    EXPECT_EQ(plan_order({1, 2}, {{7, 2}}, out), std::optional<int64_t>(7));
}

TEST(RunSets, WantedClosureFollowsSourcesOnly) {
    SourceMap src{{3, {2}}, {2, {1, 1}}, {5, {4}}};
    // 3 reads 2, which reads 1; 42 has no sources but stays in the set; 4 and 5 are never reached.
    IdSet want = wanted_closure({3, 42}, src);
    EXPECT_EQ(want, (IdSet{1, 2, 3, 42}));
    EXPECT_TRUE(wanted_closure({}, src).empty());
    // Keeps the run's order and drops nodes that are not wanted; a null set keeps everything.
    EXPECT_EQ(run_order({1, 2, 3, 4, 5}, &want), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(run_order({1, 2}, nullptr), (std::vector<int64_t>{1, 2}));
}

TEST(RunSets, ConsumersWithinOrAcrossTheRun) {
    SourceMap src{{3, {2, 9}}, {2, {1}}};
    // With false, every source of 2 and 3 counts, including 9, which is not in the run; with true,
    // only sources inside the run remain.
    EXPECT_EQ(consumer_sources({2, 3}, src, false), (IdSet{1, 2, 9}));
    EXPECT_EQ(consumer_sources({2, 3}, src, true), (IdSet{2}));
}

TEST(RunSets, DirtySpreadsDownstreamWithinTheRun) {
    // 1 -> 2 -> 3, 4 -> 3, 5 alone; 6 outside the run feeds 5.
    SourceMap src{{2, {1}}, {3, {2, 4}}, {5, {6}}};
    IdSet dirty{2};
    // 3 reads 2, so it turns dirty; 1 and 4 lie upstream, and 5 is unrelated.
    propagate_dirty({1, 2, 3, 4, 5}, src, dirty);
    EXPECT_EQ(dirty, (IdSet{2, 3}));
    IdSet from_outside{6};
    // 6 is not in the run, so 5, which reads it, stays clean.
    propagate_dirty({1, 2, 3, 4, 5}, src, from_outside);
    EXPECT_EQ(from_outside, (IdSet{6}));
}

}  // namespace

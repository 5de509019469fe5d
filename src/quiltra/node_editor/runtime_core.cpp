/*
 * Works out which graph nodes a run touches, using plain int64 ids and a map from each node to the
 * sources of its linked inputs. wanted_closure grows the requested targets upstream, and run_order
 * keeps the plan's order but drops ids outside that set. consumer_sources collects the nodes whose
 * outputs feed the run. propagate_dirty then spreads dirtiness downstream along links that lie
 * inside the run.
 */
#include "runtime_core.hpp"

namespace quiltra::node_editor {

IdSet wanted_closure(const std::vector<int64_t>& targets, const SourceMap& sources) {
    IdSet want(targets.begin(), targets.end());
    std::vector<int64_t> work(want.begin(), want.end());
    while (!work.empty()) {
        int64_t cur = work.back();
        work.pop_back();
        auto it = sources.find(cur);
        if (it == sources.end()) continue;
        // An id is queued only when insert adds it, so shared sources and cycles end the loop
        // instead of repeating.
        for (int64_t s : it->second)
            if (want.insert(s).second) work.push_back(s);
    }
    return want;
}

std::vector<int64_t> run_order(const std::vector<int64_t>& plan_order, const IdSet* want) {
    // A null set means no filtering, and the whole plan order is returned as a copy.
    if (!want) return plan_order;
    std::vector<int64_t> out;
    for (int64_t id : plan_order)
        if (want->count(id)) out.push_back(id);
    return out;
}

IdSet consumer_sources(const std::vector<int64_t>& run, const SourceMap& sources, bool only_within) {
    IdSet in_run;
    if (only_within) in_run.insert(run.begin(), run.end());
    IdSet needed;
    for (int64_t dst : run) {
        auto it = sources.find(dst);
        if (it == sources.end()) continue;
        for (int64_t s : it->second)
            if (!only_within || in_run.count(s)) needed.insert(s);
    }
    return needed;
}

void propagate_dirty(const std::vector<int64_t>& run, const SourceMap& sources, IdSet& dirty) {
    IdSet in_run(run.begin(), run.end());
    // The links are reversed so the walk can go downstream. With sources {3:[1,2]} and run [1,3],
    // down becomes {1:[3]}, and 2 is left out because it is not in the run.
    std::unordered_map<int64_t, std::vector<int64_t>> down;
    for (int64_t dst : run) {
        auto it = sources.find(dst);
        if (it == sources.end()) continue;
        for (int64_t s : it->second)
            if (in_run.count(s)) down[s].push_back(dst);
    }
    std::vector<int64_t> work(dirty.begin(), dirty.end());
    while (!work.empty()) {
        int64_t cur = work.back();
        work.pop_back();
        auto it = down.find(cur);
        if (it == down.end()) continue;
        for (int64_t d : it->second)
            if (dirty.insert(d).second) work.push_back(d);
    }
}

}  // namespace quiltra::node_editor

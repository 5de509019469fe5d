// Plan ordering over plain ids: the smallest topological order by node id.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quiltra::node_editor {

// An open-addressing map from id to a small value: one allocation for the whole table,
// where a node-based map allocates per entry (graphs have tens of thousands of ids).
template <class V>
class IdMap {
public:
    explicit IdMap(size_t expected = 0) { rehash(expected * 2); }

    // The value for `id`, inserted as `fresh` when absent; second is true when it was absent.
    std::pair<V*, bool> emplace(int64_t id, const V& fresh) {
        if ((count_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
        size_t i = probe(id);
        if (used_[i]) return {&vals_[i], false};
        used_[i] = 1;
        keys_[i] = id;
        vals_[i] = fresh;
        ++count_;
        return {&vals_[i], true};
    }
    V& operator[](int64_t id) { return *emplace(id, V()).first; }
    const V* find(int64_t id) const {
        size_t i = probe(id);
        return used_[i] ? &vals_[i] : nullptr;
    }
    V* find(int64_t id) {
        size_t i = probe(id);
        return used_[i] ? &vals_[i] : nullptr;
    }
    bool contains(int64_t id) const { return find(id) != nullptr; }
    size_t size() const { return count_; }

private:
    static size_t hash(int64_t id) {
        uint64_t x = (uint64_t)id * 0x9E3779B97F4A7C15ull;
        return (size_t)(x ^ (x >> 29));
    }
    size_t probe(int64_t id) const {
        size_t mask = keys_.size() - 1;
        size_t i = hash(id) & mask;
        while (used_[i] && keys_[i] != id) i = (i + 1) & mask;
        return i;
    }
    void rehash(size_t want) {
        size_t cap = 16;
        while (cap < want) cap <<= 1;
        std::vector<int64_t> keys(cap);
        std::vector<V> vals(cap);
        std::vector<char> used(cap, 0);
        keys.swap(keys_);
        vals.swap(vals_);
        used.swap(used_);
        count_ = 0;
        for (size_t i = 0; i < used.size(); ++i)
            if (used[i]) *emplace(keys[i], vals[i]).first = vals[i];
    }

    std::vector<int64_t> keys_;
    std::vector<V> vals_;
    std::vector<char> used_;
    size_t count_ = 0;
};

struct PlanOrder {
    std::vector<int64_t> order;        // sources before sinks, smallest ready id first
    std::vector<int64_t> cycle_nodes;  // ascending; empty when every node was placed
};

// `node_ids` in node-map order (duplicates collapse onto the first), `edges` as
// (source node, destination node) in link order. Several edges between the same
// two nodes count as one dependency. Returns the id of an edge end that is not a
// node, or nullopt with `out` filled.
std::optional<int64_t> plan_order(const std::vector<int64_t>& node_ids,
                                  const std::vector<std::pair<int64_t, int64_t>>& edges,
                                  PlanOrder& out);

}  // namespace quiltra::node_editor

// Logical link identity shared by the graph diff and the three-way merge: plain C++ values,
// no interpreter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quiltra::node_editor {

// A hash map for small trivially copyable keys and values: the entries in a dense vector in
// insertion order (which is how it is iterated), found through an open-addressing table of
// their positions. No per-entry allocation; entries are never removed.
template <typename K, typename V, typename Hash>
class DenseMap {
public:
    using value_type = std::pair<K, V>;

    void reserve(std::size_t n) {
        entries_.reserve(n);
        if (n * 2 > slots_.size()) rehash(n * 2);
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    const V* find(const K& k) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = Hash{}(k) & mask_;; i = (i + 1) & mask_) {
            const std::uint32_t s = slots_[i];
            if (s == kEmpty) return nullptr;
            if (entries_[s].first == k) return &entries_[s].second;
        }
    }
    std::size_t count(const K& k) const { return find(k) ? 1 : 0; }
    const V& at(const K& k) const { return *find(k); }

    // Adds k -> v unless k is there already; true when added.
    bool emplace(const K& k, const V& v) { return put(k, v, false); }
    // Sets k -> v, replacing an earlier value.
    void set(const K& k, const V& v) { put(k, v, true); }

private:
    static constexpr std::uint32_t kEmpty = 0xffffffffu;

    bool put(const K& k, const V& v, bool replace) {
        if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = Hash{}(k) & mask_;; i = (i + 1) & mask_) {
            const std::uint32_t s = slots_[i];
            if (s == kEmpty) {
                slots_[i] = (std::uint32_t)entries_.size();
                entries_.emplace_back(k, v);
                return true;
            }
            if (entries_[s].first == k) {
                if (replace) entries_[s].second = v;
                return false;
            }
        }
    }
    void rehash(std::size_t want) {
        std::size_t n = 16;
        while (n < want) n *= 2;
        slots_.assign(n, kEmpty);
        mask_ = n - 1;
        for (std::uint32_t e = 0; e < entries_.size(); ++e)
            for (std::size_t i = Hash{}(entries_[e].first) & mask_;; i = (i + 1) & mask_)
                if (slots_[i] == kEmpty) {
                    slots_[i] = e;
                    break;
                }
    }

    std::vector<value_type> entries_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
};

// Integers as hash keys (mixed, so that dense ids spread over the table).
struct IntHash {
    std::size_t operator()(std::uint64_t v) const {
        v ^= v >> 33;
        v *= 0xff51afd7ed558ccdull;
        v ^= v >> 33;
        return (std::size_t)v;
    }
};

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
    DenseMap<std::string_view, std::uint32_t, std::hash<std::string_view>> ids_;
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

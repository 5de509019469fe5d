// quiltra.node_editor.history: UndoRedo.
//
// The history keeps private copies of the containers (dict, list, tuple, set) inside a
// snapshot: snapshots are graph dictionaries whose parameter values are shared with the live
// graph, so an in-place edit of a list parameter would otherwise rewrite every stored state
// (and make the next commit look like "no change"). Copies go in at reset/commit, and when a
// snapshot is given at construction or set by hand, and come out at undo/redo, with the shape
// of what was committed: one container held in two places comes back as one, two equal ones as
// two, one that holds itself holds its copy. Other objects stay shared, arrays included:
// copying them would make a value without value equality (a plain object) differ from itself
// at every commit. Values compare as the host compares them (numpy arrays by shape and
// elements). A commit's copy takes over every part of the previous snapshot that did not
// change (see ShareCopy), so the history grows by what an edit changed, not by the size of the
// graph; stored snapshots are never changed or handed out.
#include "quiltra/node_editor/history.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {

using common::Field;
using common::method;

namespace {


struct Guard {
    Guard() {
        if (Py_EnterRecursiveCall(" in snapshot comparison")) throw py::error_already_set();
    }
    ~Guard() { Py_LeaveRecursiveCall(); }
};

// Open addressing by address, for maps of tens of thousands of containers: `V` is PyObject*
// (borrowed) or py::object (the map holds its values).
template <typename V>
class AddressMap {
public:
    AddressMap() : keys_(64, nullptr), vals_(64) {}
    PyObject* find(PyObject* k) const {  // borrowed
        size_t i = probe(k);
        return keys_[i] ? raw(vals_[i]) : nullptr;
    }
    void add(PyObject* k, PyObject* v) {
        if ((used_ + 1) * 2 > keys_.size()) grow();
        size_t i = probe(k);
        if (!keys_[i]) ++used_;
        keys_[i] = k;
        vals_[i] = wrap(v);
    }
    void add(PyObject* k, py::handle v) { add(k, v.ptr()); }

private:
    static PyObject* raw(PyObject* v) { return v; }
    static PyObject* raw(const py::object& v) { return v.ptr(); }
    static V wrap(PyObject* v) {
        if constexpr (std::is_same_v<V, PyObject*>) return v;
        else return py::reinterpret_borrow<py::object>(v);
    }
    size_t probe(PyObject* k) const {
        size_t mask = keys_.size() - 1;
        size_t i = (size_t)(((uintptr_t)k >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
        while (keys_[i] && keys_[i] != k) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<PyObject*> keys(keys_.size() * 2, nullptr);
        std::vector<V> vals(keys_.size() * 2);
        keys.swap(keys_);
        vals.swap(vals_);
        used_ = 0;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i]) add(keys[i], raw(vals[i]));
    }
    std::vector<PyObject*> keys_;
    std::vector<V> vals_;
    size_t used_ = 0;
};

// Copies of the containers already made in this copy, so a value that contains itself is
// copied with the same shape instead of recursing without end.
using CopyMemo = AddressMap<py::object>;
// Borrowed pointer to borrowed pointer.
using PtrMap = AddressMap<PyObject*>;

bool is_container(PyObject* o) {
    return PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) || PySet_CheckExact(o);
}

// The copies that their snapshot holds in more than one place (the snapshot held one value
// there twice, or a value that contains itself), with every container under them: only these
// can come up twice in one walk of a stored snapshot, so only these are checked when a commit
// takes parts over. Entries whose object only this set still holds are dropped now and then.
class AliasedCopies {
public:
    bool has(PyObject* o) const { return !set_.empty() && set_.count(o) > 0; }
    // `o` is complete: no copy under way is walked.
    void add_tree(PyObject* o) {
        if (!is_container(o)) return;
        if (!set_.insert(o).second) return;
        Py_INCREF(o);
        Guard guard;
        if (PyDict_CheckExact(o)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &k, &v)) add_tree(v);
        } else if (!PySet_CheckExact(o)) {
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) add_tree(PySequence_Fast_GET_ITEM(o, i));
        }
    }
    void prune() {
        if (set_.size() < prune_at_) return;
        // A part is held by its dropped parent until that goes: again until nothing goes.
        for (;;) {
            std::vector<PyObject*> gone;
            for (auto it = set_.begin(); it != set_.end();) {
                if (Py_REFCNT(*it) == 1) {
                    gone.push_back(*it);
                    it = set_.erase(it);
                } else {
                    ++it;
                }
            }
            if (gone.empty()) break;
            for (PyObject* o : gone) Py_DECREF(o);  // may run code: the set is not being walked
        }
        prune_at_ = std::max<size_t>(64, set_.size() * 2);
    }

private:
    std::unordered_set<PyObject*> set_;
    size_t prune_at_ = 64;
};

AliasedCopies& aliased() {
    static AliasedCopies* a = new AliasedCopies;  // lives as long as the process
    return *a;
}

// A copy with the shape of `v`, as copy.deepcopy gives it for the containers: each container
// is copied once (a list before its items, so an item that holds the list gets the copy; a
// tuple after its items, and when those met the tuple again, the copy made there stands).
// `again` collects the copies met a second time.
py::object private_copy(py::handle v, CopyMemo& memo, std::vector<PyObject*>& again) {
    PyObject* o = v.ptr();
    if (!is_container(o)) return py::reinterpret_borrow<py::object>(v);
    if (PyObject* seen = memo.find(o)) {
        again.push_back(seen);
        return py::reinterpret_borrow<py::object>(seen);
    }
    if (PySet_CheckExact(o)) {
        py::object out = py::reinterpret_steal<py::object>(PySet_New(o));
        if (!out) throw py::error_already_set();
        memo.add(o, out);
        return out;
    }
    Guard guard;
    if (PyDict_CheckExact(o)) {
        // A copy of the whole table, then the container values replaced by their copies
        // (same keys in the same order as inserting one by one would give).
        py::object out = py::reinterpret_steal<py::object>(PyDict_Copy(o));
        if (!out) throw py::error_already_set();
        memo.add(o, out);
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &val)) {
            if (!is_container(val)) continue;
            py::object copy = private_copy(val, memo, again);
            if (PyDict_SetItem(out.ptr(), k, copy.ptr()) < 0) throw py::error_already_set();
        }
        return out;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    py::list out(n);  // items still unset: nothing reads it until it is filled
    if (PyList_CheckExact(o)) memo.add(o, out);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = private_copy(PySequence_Fast_GET_ITEM(o, i), memo, again);
    if (PyList_CheckExact(o)) return std::move(out);
    if (PyObject* seen = memo.find(o)) {
        again.push_back(seen);
        return py::reinterpret_borrow<py::object>(seen);
    }
    py::object t = py::reinterpret_steal<py::object>(PyList_AsTuple(out.ptr()));
    if (!t) throw py::error_already_set();
    memo.add(o, t);
    return t;
}

// `stored`: the copy goes into the history (its twice-held parts are noted in aliased()).
py::object private_copy(py::handle v, bool stored) {
    // Tens of thousands of new containers and no other code run: the collector waits.
    common::GcPause pause;
    CopyMemo memo;
    std::vector<PyObject*> again;
    py::object out = private_copy(v, memo, again);
    if (stored)
        for (PyObject* o : again) aliased().add_tree(o);  // complete now
    return out;
}

// Two leaves that no reader can tell apart: the same object, or equal exact ints or strs, or
// exact floats with the same bits (so 0.0 and -0.0 differ; a NaN only matches itself).
bool same_leaf(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (!b || Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return x == x && std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (PyLong_CheckExact(a)) return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
    if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, b) == 0;
    return false;
}

// Clears an error that a comparison may swallow; any other (KeyboardInterrupt, ...) goes on.
void clear_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
}

// numpy.ndarray among the bases of `t`, or null.
PyTypeObject* ndarray_base(PyTypeObject* t) {
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* b = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (std::strcmp(b->tp_name, "numpy.ndarray") == 0) return b;
    }
    return nullptr;
}

// Whether two numpy arrays have equal dtypes and the same flags (order, owning its data,
// writeable, aligned). Read through numpy's own getters of ndarray, so that no code of a
// subclass runs. True for values that are not numpy arrays.
bool same_array_flags(PyObject* x, PyObject* y) {
    PyTypeObject* base = ndarray_base(Py_TYPE(x));
    if (!base) return true;
    static PyTypeObject* known = nullptr;
    static PyObject *dtype_get = nullptr, *flags_get = nullptr;  // kept for the process
    if (known != base) {
        PyObject* d = PyObject_GetAttrString(reinterpret_cast<PyObject*>(base), "dtype");
        PyObject* f = d ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(base), "flags") : nullptr;
        if (!f || !Py_TYPE(d)->tp_descr_get || !Py_TYPE(f)->tp_descr_get) {
            Py_XDECREF(d);
            Py_XDECREF(f);
            if (PyErr_Occurred()) clear_exception();
            return false;
        }
        known = base, dtype_get = d, flags_get = f;
    }
    auto get = [](PyObject* descr, PyObject* o) {
        return py::reinterpret_steal<py::object>(Py_TYPE(descr)->tp_descr_get(descr, o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
    };
    auto num = [](const py::object& flags) {
        return flags ? py::reinterpret_steal<py::object>(PyObject_GetAttrString(flags.ptr(), "num")) : py::object();
    };
    py::object dx = get(dtype_get, x), dy = dx ? get(dtype_get, y) : py::object();
    py::object fx = dy ? num(get(flags_get, x)) : py::object(), fy = fx ? num(get(flags_get, y)) : py::object();
    int same = fy ? PyObject_RichCompareBool(fx.ptr(), fy.ptr(), Py_EQ) : -1;
    if (same == 1) same = PyObject_RichCompareBool(dx.ptr(), dy.ptr(), Py_EQ);
    if (same < 0) clear_exception();
    return same == 1;
}

// A buffer format of one integer (or bool) item, whose values have one representation each.
bool integer_format(const char* f) {
    if (*f && std::strchr("@=<>!", *f)) ++f;
    return *f && std::strchr("?bBhHiIlLqQnN", *f) && f[1] == '\0';
}

enum class Match { Bytes, Layout, Integers };

// Two buffers: equal when their format, item size, shape and bytes agree. With Layout, also
// the strides, the read-only flag and, for numpy arrays, the dtype and flags: values that
// nothing can tell apart but their identity. With Integers, only for buffers of one integer
// format, where equal bytes are equal values and other bytes other values. -1 when either
// exports no buffer (or, with Integers, for other formats).
int buffer_equal(PyObject* x, PyObject* y, Match match) {
    Py_buffer bx, by;
    if (PyObject_GetBuffer(x, &bx, PyBUF_FULL_RO) < 0) {
        PyErr_Clear();
        return -1;
    }
    if (PyObject_GetBuffer(y, &by, PyBUF_FULL_RO) < 0) {
        PyErr_Clear();
        PyBuffer_Release(&bx);
        return -1;
    }
    struct Release {
        Py_buffer *a, *b;
        ~Release() {
            PyBuffer_Release(a);
            PyBuffer_Release(b);
        }
    } release{&bx, &by};
    const char* fx = bx.format ? bx.format : "B";
    const char* fy = by.format ? by.format : "B";
    if (match == Match::Integers && (std::strcmp(fx, fy) != 0 || !integer_format(fx))) return -1;
    if (bx.len != by.len || bx.itemsize != by.itemsize || bx.ndim != by.ndim || std::strcmp(fx, fy) != 0) return 0;
    for (int i = 0; i < bx.ndim; ++i)
        if (bx.shape[i] != by.shape[i]) return 0;
    if (match == Match::Layout) {
        if (bx.readonly != by.readonly || bx.suboffsets || by.suboffsets) return 0;
        for (int i = 0; i < bx.ndim; ++i)
            if (bx.strides[i] != by.strides[i]) return 0;
        if (!same_array_flags(x, y)) return 0;
    }
    if (PyBuffer_IsContiguous(&bx, 'C') && PyBuffer_IsContiguous(&by, 'C'))
        return std::memcmp(bx.buf, by.buf, static_cast<size_t>(bx.len)) == 0 ? 1 : 0;
    std::vector<char> cx(static_cast<size_t>(bx.len)), cy(static_cast<size_t>(by.len));
    if (PyBuffer_ToContiguous(cx.data(), &bx, bx.len, 'C') < 0 || PyBuffer_ToContiguous(cy.data(), &by, by.len, 'C') < 0)
        throw py::error_already_set();
    return cx == cy ? 1 : 0;
}

// Two numpy arrays: equal when they have one shape and each pair of elements is equal under
// == (as numpy.array_equal: 0.0 equals -0.0 and 1 equals 1.0; a NaN equals no NaN). A
// comparison that fails counts as "not equal".
bool arrays_equal(PyObject* x, PyObject* y) {
    static PyObject* const shape = PyUnicode_InternFromString("shape");
    static PyObject* const all = PyUnicode_InternFromString("all");
    py::object sx = py::reinterpret_steal<py::object>(PyObject_GetAttr(x, shape));
    py::object sy = sx ? py::reinterpret_steal<py::object>(PyObject_GetAttr(y, shape)) : py::object();
    int same = sy ? PyObject_RichCompareBool(sx.ptr(), sy.ptr(), Py_EQ) : -1;
    if (same != 1) {
        if (same < 0) clear_exception();
        return false;
    }
    // Integers of one format: the bytes decide, without an array of results.
    const int bytes = buffer_equal(x, y, Match::Integers);
    if (bytes >= 0) return bytes == 1;
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(x, y, Py_EQ));
    if (r && ndarray_base(Py_TYPE(r.ptr()))) r = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(r.ptr(), all));
    const int t = r ? PyObject_IsTrue(r.ptr()) : -1;
    if (t < 0) clear_exception();
    return t == 1;
}

// A private copy of a snapshot that takes over the parts of the previous one (itself a private
// copy that only the history holds) whose content is the same: a commit after an edit of one
// node makes a new entry for that node and new lists around the entries, nothing else.
//  - A part of the previous snapshot stands for one value of the new one only, so the copy
//    shares within itself exactly what the snapshot shared. Values that are not containers
//    (arrays among them) are kept as they are; only immutable equal leaves (ints, strs, floats
//    of the same bits) are taken from the previous snapshot.
//  - List elements are paired by position, and dictionaries that carry an integer "id" by that
//    id where the positions disagree (a node or a link added or removed shifts the rest); an
//    element is paired once at most. So a part that its snapshot holds once is met once in the
//    walk, and only the twice-held ones (aliased()) are tracked in `used_`.
//  - The walk runs no code of the values. Where the two snapshots are not alike part by part
//    (other leaves, other keys or lengths, elements out of step), the pair is noted in `diffs`,
//    and the snapshots are equal exactly when every noted pair is equal by value.
//  - A container met again while it is being copied (a value that contains itself) ends the
//    walk; the caller then compares in full and makes the plain copy.
class ShareCopy {
public:
    struct Cycle {};
    std::vector<std::pair<py::object, py::object>> diffs;
    bool missing_ = false;  // a noted pair without a previous part

    ShareCopy() = default;
    ShareCopy(const ShareCopy&) = delete;
    ShareCopy& operator=(const ShareCopy&) = delete;
    ~ShareCopy() {
        for (PyObject* o : held_) Py_DECREF(o);
    }

    // A new reference.
    PyObject* copy(PyObject* o, PyObject* prev, bool note) {
        if (!is_container(o)) {
            if (same_leaf(o, prev)) o = prev;
            else if (note) noted(o, prev);
            Py_INCREF(o);
            return o;
        }
        // Only a value held more than once can come up again in the walk.
        const bool shared = Py_REFCNT(o) > 1;
        if (shared) {
            if (PyObject* seen = done_.find(o)) {
                if (seen == Py_Ellipsis) throw Cycle{};
                aliased().add_tree(seen);
                if (note && seen != prev) noted(o, prev);
                Py_INCREF(seen);
                return seen;
            }
            done_.add(o, Py_Ellipsis);
        }
        PyObject* out;
        {
            Guard guard;
            out = PySet_CheckExact(o)    ? copy_set(o, prev, note)
                  : PyDict_CheckExact(o) ? copy_dict(o, prev, note)
                                         : copy_sequence(o, prev, note);
        }
        if (shared) {
            done_.add(o, out);
            Py_INCREF(out);
            held_.push_back(out);
        }
        return out;
    }

private:
    void noted(PyObject* o, PyObject* prev) {
        diffs.emplace_back(py::reinterpret_borrow<py::object>(o), py::reinterpret_borrow<py::object>(prev ? prev : Py_None));
        if (!prev) missing_ = true;
    }

    // prev may stand for o: of the same type and not taken for another value yet.
    bool free_for(PyObject* prev, PyObject* o) const {
        if (!prev || Py_TYPE(prev) != Py_TYPE(o)) return false;
        if (!aliased().has(prev)) return true;  // only once in its snapshot
        PyObject* u = used_.find(prev);
        return !u || u == o;
    }
    PyObject* take(PyObject* prev, PyObject* o) {
        if (aliased().has(prev)) used_.add(prev, o);
        Py_INCREF(prev);
        return prev;
    }

    // Drops the copies stacked since `base`.
    void unstack(size_t base) {
        while (stack_.size() > base) {
            Py_DECREF(stack_.back().second);
            stack_.pop_back();
        }
    }
    // Whatever way a container's copy ends, what it stacked goes.
    struct Unstack {
        ShareCopy* s;
        size_t base;
        ~Unstack() { s->unstack(base); }
    };

    PyObject* copy_dict(PyObject* o, PyObject* prev, bool note) {
        PyObject* pd = free_for(prev, o) ? prev : nullptr;
        bool same = pd && PyDict_GET_SIZE(pd) == PyDict_GET_SIZE(o);
        if (note && !same) noted(o, prev), note = false;
        const size_t base = stack_.size();
        const Unstack unstack_guard{this, base};
        PyObject *k, *val, *pk = nullptr, *pv = nullptr;
        Py_ssize_t pos = 0, ppos = 0;
        while (PyDict_Next(o, &pos, &k, &val)) {
            PyObject* partner = nullptr;
            if (pd && PyDict_Next(pd, &ppos, &pk, &pv) && same_leaf(k, pk)) {
                partner = pv;
            } else {
                if (note) noted(o, prev), note = false;
                pd = nullptr, same = false;
            }
            PyObject* c = copy(val, partner, note && partner);
            if (c != partner) same = false;
            stack_.emplace_back(k, c);
        }
        if (same) return take(prev, o);
        PyObject* out = PyDict_Copy(o);
        if (!out) throw py::error_already_set();
        for (size_t i = base; i < stack_.size(); ++i) {
            auto [key, c] = stack_[i];
            if (PyDict_GetItemWithError(out, key) == c) continue;  // a leaf: already there
            if (PyErr_Occurred() || PyDict_SetItem(out, key, c) < 0) {
                Py_DECREF(out);
                throw py::error_already_set();
            }
        }
        return out;
    }
    // The integer under "id" of a dictionary, if it has one.
    static bool id_of(PyObject* o, long long& id) {
        if (!o || !PyDict_CheckExact(o)) return false;
        static PyObject* const key = PyUnicode_InternFromString("id");
        PyObject* v = PyDict_GetItemWithError(o, key);
        if (!v) {
            PyErr_Clear();
            return false;
        }
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        id = PyLong_AsLongLongAndOverflow(v, &overflow);
        return !overflow && !(id == -1 && PyErr_Occurred());
    }

    PyObject* copy_sequence(PyObject* o, PyObject* prev, bool note) {
        const bool list = PyList_CheckExact(o);
        PyObject* ps = free_for(prev, o) ? prev : nullptr;
        const Py_ssize_t pn = ps ? PySequence_Fast_GET_SIZE(ps) : 0;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        bool same = ps && pn == n;
        if (note && !same) noted(o, prev), note = false;
        const size_t base = stack_.size();
        const Unstack unstack_guard{this, base};
        std::unordered_map<long long, Py_ssize_t> by_id;
        // Elements of ps paired so far: kept from the first pairing by id on (before it, the
        // pairs were [0, j), by position).
        std::vector<char> paired;
        Py_ssize_t j = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(o, i);
            Py_ssize_t at = j < pn ? j : -1;
            long long id, pid;
            if (list && ps && id_of(item, id) && (at < 0 || !id_of(PySequence_Fast_GET_ITEM(ps, at), pid) || pid != id)) {
                if (paired.empty()) {
                    for (Py_ssize_t q = 0; q < pn; ++q)
                        if (id_of(PySequence_Fast_GET_ITEM(ps, q), pid)) by_id.emplace(pid, q);
                    paired.assign(static_cast<size_t>(pn), 0);
                    std::fill(paired.begin(), paired.begin() + j, 1);
                }
                auto it = by_id.find(id);
                at = it == by_id.end() ? -1 : it->second;
            }
            if (at >= 0 && !paired.empty()) {
                if (paired[static_cast<size_t>(at)]) at = -1;  // stands for an earlier element already
                else paired[static_cast<size_t>(at)] = 1;
            }
            if (at != i && note) noted(o, prev), note = false;
            PyObject* partner = at >= 0 ? PySequence_Fast_GET_ITEM(ps, at) : nullptr;
            if (at >= 0) j = at + 1;
            PyObject* c = copy(item, partner, note);
            if (at != i || c != partner) same = false;
            stack_.emplace_back(nullptr, c);
        }
        if (same) return take(prev, o);
        PyObject* out = list ? PyList_New(n) : PyTuple_New(n);
        if (!out) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* c = stack_[base + static_cast<size_t>(i)].second;
            Py_INCREF(c);
            if (list) PyList_SET_ITEM(out, i, c);
            else PyTuple_SET_ITEM(out, i, c);
        }
        return out;
    }

    PyObject* copy_set(PyObject* o, PyObject* prev, bool note) {
        // The same elements in the same table order: nothing to compare that could run code.
        if (free_for(prev, o) && PySet_GET_SIZE(prev) == PySet_GET_SIZE(o)) {
            py::object a = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
            py::object b = py::reinterpret_steal<py::object>(PyObject_GetIter(prev));
            if (!a || !b) throw py::error_already_set();
            bool same = true;
            for (;;) {
                py::object x = py::reinterpret_steal<py::object>(PyIter_Next(a.ptr()));
                py::object y = py::reinterpret_steal<py::object>(PyIter_Next(b.ptr()));
                if (PyErr_Occurred()) throw py::error_already_set();
                if (!x || !y) {
                    same = same && !x && !y;
                    break;
                }
                if (x.ptr() != y.ptr()) {
                    same = false;
                    break;
                }
            }
            if (same) return take(prev, o);
        }
        if (note) noted(o, prev);
        PyObject* s = PySet_New(o);
        if (!s) throw py::error_already_set();
        return s;
    }

    PtrMap done_;  // values of the snapshot held more than once -> their copies (Ellipsis while under way)
    PtrMap used_;  // twice-held parts of the previous snapshot taken -> the value they stand for
    std::vector<std::pair<PyObject*, PyObject*>> stack_;  // (key or null, new reference to a copy)
    std::vector<PyObject*> held_;                         // references kept for done_
};

// The next current snapshot for a commit of `s` after `cur` (None before the first one): its
// private copy, or no object when `s` equals `cur` by value.
py::object next_snapshot(py::handle s, py::handle cur) {
    aliased().prune();
    std::vector<std::pair<py::object, py::object>> diffs;
    py::object out;
    bool cycle = false, missing = false;
    try {
        common::GcPause pause;
        ShareCopy sc;
        out = py::reinterpret_steal<py::object>(sc.copy(s.ptr(), cur.is_none() ? nullptr : cur.ptr(), !cur.is_none()));
        diffs.swap(sc.diffs);
        missing = sc.missing_;
    } catch (ShareCopy::Cycle&) {
        cycle = true;
    }
    if (cur.is_none()) return cycle ? private_copy(s, true) : out;
    if (cycle) return deep_equal(cur, s) ? py::object() : private_copy(s, true);
    if (out.ptr() == cur.ptr()) return py::object();
    if (missing) return out;
    for (auto& [a, b] : diffs)
        if (!deep_equal(a, b)) return out;
    return py::object();
}

// A private copy of `s` that takes over the parts of `prev` (a private copy) with the same
// content, whether or not the two are equal: for a list of snapshots taken in at once, which
// then costs what the snapshots differ by, as commits do.
py::object copy_after(py::handle s, py::handle prev) {
    if (prev.is_none()) return private_copy(s, true);
    try {
        common::GcPause pause;
        ShareCopy sc;
        return py::reinterpret_steal<py::object>(sc.copy(s.ptr(), prev.ptr(), false));
    } catch (ShareCopy::Cycle&) {
    }
    return private_copy(s, true);
}

// What the history keeps of a snapshot given to it by hand (at construction or set as a
// field): a private copy, made now, so that later changes of the caller's containers reach no
// stored state and a commit may take parts of it over. A snapshot too deep to copy is kept as
// it is: the step that would hand it out fails instead, as for a stored one.
py::object taken_in(py::handle v, py::handle prev = py::none()) {
    try {
        return copy_after(v, prev);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RecursionError)) throw;
    }
    return py::reinterpret_borrow<py::object>(v);
}

// An undo or redo list given by hand: a new list of private copies, each sharing what it has
// in common with the one before. Anything but a list is kept as it is.
py::object taken_in_list(py::handle v) {
    if (!PyList_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(v.ptr()));
    if (!items) throw py::error_already_set();
    py::list out;
    py::object prev = py::none();
    for (py::handle item : items) {
        py::object c = taken_in(item, PyDict_CheckExact(item.ptr()) ? prev : py::none());
        out.append(c);
        prev = PyDict_CheckExact(c.ptr()) && c.ptr() != item.ptr() ? c : py::none();
    }
    return std::move(out);
}

// Sets a field as the history's own code does, past the copying of values set by hand.
void put(py::handle self, const char* name, py::handle v) {
    py::str key(name);
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

void raise_not_dict(py::handle v) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

py::object snapshot_arg(const char* fname, const py::args& a, const py::kwargs& k) {
    py::object s = parse_args(fname, a, k, {{"snapshot", {}}}, {}, 1)[0];
    common::require_exact(s, &PyDict_Type, "snapshot");
    return s;
}

py::ssize_t length(py::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

}  // namespace

namespace {
// Pairs of containers under comparison: meeting one again means the two values have the same
// shape along that cycle, so it counts as equal (otherwise a self-containing value recurses).
// Open addressing by the pair of addresses: a snapshot holds tens of thousands of containers.
class ComparePairs {
public:
    ComparePairs() : keys_(64, {nullptr, nullptr}) {}
    // False when the pair was there already.
    bool add(PyObject* a, PyObject* b) {
        if ((used_ + 1) * 2 > keys_.size()) grow();
        size_t i = probe(a, b);
        if (keys_[i].first) return false;
        keys_[i] = {a, b};
        ++used_;
        return true;
    }

private:
    size_t probe(PyObject* a, PyObject* b) const {
        size_t mask = keys_.size() - 1;
        uint64_t h = ((uintptr_t)a >> 4) * 0x9E3779B97F4A7C15ull ^ ((uintptr_t)b >> 4) * 0xC2B2AE3D27D4EB4Full;
        size_t i = (size_t)(h >> 20) & mask;
        while (keys_[i].first && (keys_[i].first != a || keys_[i].second != b)) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<std::pair<PyObject*, PyObject*>> keys(keys_.size() * 2, {nullptr, nullptr});
        keys.swap(keys_);
        used_ = 0;
        for (const auto& k : keys)
            if (k.first) add(k.first, k.second);
    }
    std::vector<std::pair<PyObject*, PyObject*>> keys_;
    size_t used_ = 0;
};

bool deep_equal(py::handle a, py::handle b, ComparePairs& open);

// Exactly None, a bool, an int, a float or a str: comparing two of these runs no code.
bool plain_scalar(PyObject* o) {
    return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o);
}

// A sequence that no comparison of its items can change: a tuple, or a list of plain scalars.
bool fixed_sequence(PyObject* o) {
    if (PyTuple_CheckExact(o)) return true;
    if (!PyList_CheckExact(o)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
        if (!plain_scalar(PyList_GET_ITEM(o, i))) return false;
    return true;
}
}  // namespace

bool deep_equal(py::handle a, py::handle b) {
    ComparePairs open;
    return deep_equal(a, b, open);
}

bool same_buffer_copy(py::handle a, py::handle b) {
    return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()) && buffer_equal(a.ptr(), b.ptr(), Match::Layout) == 1;
}

namespace {
bool deep_equal(py::handle a, py::handle b, ComparePairs& open) {
    if (a.ptr() == b.ptr()) return true;
    Guard guard;
    PyObject *x = a.ptr(), *y = b.ptr();
    // Walked here only when both are of exactly one of these types: a subclass (an OrderedDict)
    // may have an equality of its own, which the host's == below applies.
    const bool dicts = PyDict_CheckExact(x) && PyDict_CheckExact(y);
    const bool lists = PyList_CheckExact(x) && PyList_CheckExact(y);
    const bool tuples = PyTuple_CheckExact(x) && PyTuple_CheckExact(y);
    if ((dicts || lists || tuples) && !open.add(x, y)) return true;
    if (dicts) {
        if (PyDict_Size(x) != PyDict_Size(y)) return false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(x, &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k), val = py::reinterpret_borrow<py::object>(v);
            PyObject* w = PyDict_GetItemWithError(y, k);
            if (!w) {
                if (!PyErr_Occurred()) return false;
                clear_exception();
                return false;
            }
            if (!deep_equal(val, py::reinterpret_borrow<py::object>(w), open)) return false;
        }
        return true;
    }
    if (lists || tuples) {
        if (fixed_sequence(x) && fixed_sequence(y)) {  // compared in place: nothing can change them meanwhile
            Py_ssize_t n = PySequence_Fast_GET_SIZE(x);
            if (n != PySequence_Fast_GET_SIZE(y)) return false;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!deep_equal(PySequence_Fast_GET_ITEM(x, i), PySequence_Fast_GET_ITEM(y, i), open)) return false;
            return true;
        }
        py::object tx = py::reinterpret_steal<py::object>(PySequence_Tuple(x));
        py::object ty = py::reinterpret_steal<py::object>(PySequence_Tuple(y));
        if (!tx || !ty) throw py::error_already_set();
        Py_ssize_t n = PyTuple_GET_SIZE(tx.ptr());
        if (n != PyTuple_GET_SIZE(ty.ptr())) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!deep_equal(PyTuple_GET_ITEM(tx.ptr(), i), PyTuple_GET_ITEM(ty.ptr(), i), open)) return false;
        return true;
    }
    // Other buffers (bytearray, array.array, memoryview) compare with their own ==, below.
    if (ndarray_base(Py_TYPE(x)) && ndarray_base(Py_TYPE(y))) return arrays_equal(x, y);
    PyObject* r = PyObject_RichCompare(x, y, Py_EQ);
    int t = r ? PyObject_IsTrue(r) : -1;
    Py_XDECREF(r);
    if (t < 0) {
        clear_exception();
        return false;
    }
    return t == 1;
}
}  // namespace

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_history, m) {
    using namespace quiltra::node_editor;
    using quiltra::common::Field;
    using quiltra::common::method;

    export_typing_names(m);
    py::dict ns;
    ns["reset"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        py::object s = snapshot_arg("reset", a, k);
        py::handle self = a[0];
        put(self, "current", private_copy(s, true));
        self.attr("undo").attr("clear")();
        self.attr("redo").attr("clear")();
    }, "reset(self, snapshot: dict[str, typing.Any]) -> None\n\nForget the history and start from this snapshot."));
    ns["can_undo"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("can_undo", a, k, {}, {}, 1);
        return length(a[0].attr("undo")) > 0;
    }, "can_undo(self) -> bool\n\nWhether there is a step to undo."));
    ns["can_redo"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("can_redo", a, k, {}, {}, 1);
        return length(a[0].attr("redo")) > 0;
    }, "can_redo(self) -> bool\n\nWhether there is an undone step to redo."));
    ns["commit"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        py::object s = snapshot_arg("commit", a, k);
        py::handle self = a[0];
        py::object cur = self.attr("current");
        // Everything that can fail comes first: a failing commit changes nothing.
        py::object next = next_snapshot(s, cur);
        if (!next) return;  // equal to the current one
        // An integer of any size: one beyond 64 bits bounds nothing, a negative one keeps no steps, like 0.
        py::int_ limit = quiltra::common::to_int(self.attr("limit"));
        int overflow = 0;
        long long lim = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (lim == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0) lim = LLONG_MAX;
        if (overflow < 0 || lim < 0) lim = 0;
        py::object undo = self.attr("undo");
        if (!cur.is_none()) undo.attr("append")(cur);
        py::ssize_t n = length(undo);
        if (n > lim) {
            py::object slice = py::reinterpret_steal<py::object>(PySlice_New(py::int_(n - lim).ptr(), nullptr, nullptr));
            put(self, "undo", py::list(undo[slice]));
        }
        put(self, "current", next);
        self.attr("redo").attr("clear")();
    }, "commit(self, snapshot: dict[str, typing.Any]) -> None\n\nRecord a new current state; clears the redo list."));
    auto step = [](py::handle self, const char* from, const char* to) -> py::object {
        py::object src = self.attr(from);
        py::object cur = self.attr("current");
        py::ssize_t n = length(src);
        if (n == 0 || cur.is_none()) return py::none();
        py::object snap = src[py::int_(n - 1)];
        // The caller gets its own copy, made before the move so that a failing copy moves nothing.
        py::object out = PyDict_Check(snap.ptr()) ? private_copy(snap, false) : py::object();
        self.attr(to).attr("append")(cur);
        src.attr("pop")();
        put(self, "current", snap);
        if (!out) raise_not_dict(snap);
        return out;
    };
    ns["undo_once"] = method(py::cpp_function([step](py::args a, py::kwargs k) {
        parse_args("undo_once", a, k, {}, {}, 1);
        return step(a[0], "undo", "redo");
    }, "undo_once(self) -> dict[str, typing.Any] | None\n\nStep back; the snapshot to restore, or None when there is nothing to undo."));
    ns["redo_once"] = method(py::cpp_function([step](py::args a, py::kwargs k) {
        parse_args("redo_once", a, k, {}, {}, 1);
        return step(a[0], "redo", "undo");
    }, "redo_once(self) -> dict[str, typing.Any] | None\n\nStep forward again; the snapshot to restore, or None when there is nothing to redo."));
    // A snapshot given by hand is copied as it comes in, like a committed one.
    ns["__setattr__"] = method(py::cpp_function([](py::handle self, py::handle name, py::handle value) {
        py::object v = py::reinterpret_borrow<py::object>(value);
        if (PyUnicode_Check(name.ptr())) {
            if (PyUnicode_CompareWithASCIIString(name.ptr(), "current") == 0) v = taken_in(value);
            else if (PyUnicode_CompareWithASCIIString(name.ptr(), "undo") == 0 ||
                     PyUnicode_CompareWithASCIIString(name.ptr(), "redo") == 0)
                v = taken_in_list(value);
        }
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }));
    py::object list_type = py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type);
    quiltra::common::make_record(m, "UndoRedo",
                                 {Field("limit", "int").def(py::int_(200)),
                                  Field("current", "Optional[Dict[str, Any]]").def(py::none()),
                                  Field("undo", "List[Dict[str, Any]]").factory(list_type),
                                  Field("redo", "List[Dict[str, Any]]").factory(list_type)},
                                 ns, false, false,
                                 "Undo/redo over graph snapshots (graph dictionaries): commit() each new state, undo_once() and\n"
                                 "redo_once() give the snapshot to restore; at most `limit` undo steps are kept.\n\n"
                                 "The history stores its own copies of the dicts, lists, tuples and sets in a snapshot, and\n"
                                 "hands out new copies, so edits of those never reach a stored state; that holds too for\n"
                                 "`current`, `undo` and `redo` given at construction or set by hand, copied as they come\n"
                                 "in. Other values (numpy arrays, bytearrays, custom objects) are stored as they are,\n"
                                 "shared with the caller: an in-place change of such a value also changes every stored\n"
                                 "snapshot that holds it. The node editor copies its array parameters into each snapshot\n"
                                 "itself.");
}

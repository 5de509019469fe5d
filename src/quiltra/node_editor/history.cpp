// quiltra.node_editor.history: UndoRedo.
//
// The history keeps private copies of the containers (dict, list, tuple, set) inside a
// snapshot: snapshots are graph dictionaries whose parameter values are shared with the live
// graph, so an in-place edit of a list parameter would otherwise rewrite every stored state
// (and make the next commit look like "no change"). Copies go in at reset/commit and come out
// at undo/redo. Other objects stay shared: copying them would make a value without value
// equality (a plain object) differ from itself at every commit. Arrays (any buffer) compare by
// content, so an array and its unchanged copy are equal.
#include "quiltra/node_editor/history.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/module.hpp"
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

// Copies of the containers already made in this copy, so a value that contains itself is
// copied with the same shape instead of recursing without end. Open addressing by address:
// a snapshot holds tens of thousands of containers.
class CopyMemo {
public:
    CopyMemo() : keys_(64, nullptr), vals_(64) {}
    PyObject* find(PyObject* k) const {  // borrowed
        size_t i = probe(k);
        return keys_[i] ? vals_[i].ptr() : nullptr;
    }
    void add(PyObject* k, py::handle copy) {
        if ((used_ + 1) * 2 > keys_.size()) grow();
        size_t i = probe(k);
        if (!keys_[i]) ++used_;
        keys_[i] = k;
        vals_[i] = py::reinterpret_borrow<py::object>(copy);
    }

private:
    size_t probe(PyObject* k) const {
        size_t mask = keys_.size() - 1;
        size_t i = (size_t)(((uintptr_t)k >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
        while (keys_[i] && keys_[i] != k) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<PyObject*> keys(keys_.size() * 2, nullptr);
        std::vector<py::object> vals(keys_.size() * 2);
        keys.swap(keys_);
        vals.swap(vals_);
        used_ = 0;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i]) add(keys[i], vals[i]);
    }
    std::vector<PyObject*> keys_;
    std::vector<py::object> vals_;
    size_t used_ = 0;
};

bool is_container(PyObject* o) {
    return PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) || PySet_CheckExact(o);
}

py::object private_copy(py::handle v, CopyMemo& memo) {
    PyObject* o = v.ptr();
    bool dict = PyDict_CheckExact(o), list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o);
    if (PySet_CheckExact(o)) return py::reinterpret_steal<py::object>(PySet_New(o));
    if (!dict && !list && !tuple) return py::reinterpret_borrow<py::object>(v);
    if (PyObject* seen = memo.find(o)) return py::reinterpret_borrow<py::object>(seen);
    Guard guard;
    if (dict) {
        // A copy of the whole table, then the container values replaced by their copies
        // (same keys in the same order as inserting one by one would give).
        py::object out = py::reinterpret_steal<py::object>(PyDict_Copy(o));
        if (!out) throw py::error_already_set();
        memo.add(o, out);
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &val)) {
            if (!is_container(val)) continue;
            py::object copy = private_copy(val, memo);
            if (PyDict_SetItem(out.ptr(), k, copy.ptr()) < 0) throw py::error_already_set();
        }
        return out;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    py::list out(n);
    if (list) memo.add(o, out);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = private_copy(PySequence_Fast_GET_ITEM(o, i), memo);
    if (list) return std::move(out);
    py::object t = py::reinterpret_steal<py::object>(PyList_AsTuple(out.ptr()));
    memo.add(o, t);
    return t;
}

py::object private_copy(py::handle v) {
    // Tens of thousands of new containers and no other code run: the collector waits.
    common::GcPause pause;
    CopyMemo memo;
    return private_copy(v, memo);
}

py::object checked_dict_result(py::handle v) {
    if (!PyDict_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return private_copy(v);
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

namespace {
// Two values of one buffer type (an array): equal when their format, item size, shape and bytes
// agree, so an unchanged array equals its copy (also with NaNs in it). -1 when either exports
// no buffer; the caller then compares with ==.
int buffer_equal(PyObject* x, PyObject* y) {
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
    if (bx.len != by.len || bx.itemsize != by.itemsize || bx.ndim != by.ndim || std::strcmp(fx, fy) != 0) return 0;
    for (int i = 0; i < bx.ndim; ++i)
        if (bx.shape[i] != by.shape[i]) return 0;
    if (PyBuffer_IsContiguous(&bx, 'C') && PyBuffer_IsContiguous(&by, 'C'))
        return std::memcmp(bx.buf, by.buf, static_cast<size_t>(bx.len)) == 0 ? 1 : 0;
    std::vector<char> cx(static_cast<size_t>(bx.len)), cy(static_cast<size_t>(by.len));
    if (PyBuffer_ToContiguous(cx.data(), &bx, bx.len, 'C') < 0 || PyBuffer_ToContiguous(cy.data(), &by, by.len, 'C') < 0)
        throw py::error_already_set();
    return cx == cy ? 1 : 0;
}

bool deep_equal(py::handle a, py::handle b, ComparePairs& open) {
    if (a.ptr() == b.ptr()) return true;
    Guard guard;
    PyObject *x = a.ptr(), *y = b.ptr();
    const bool containers = (PyDict_Check(x) && PyDict_Check(y)) || (PyList_Check(x) && PyList_Check(y)) ||
                            (PyTuple_Check(x) && PyTuple_Check(y));
    if (containers && !open.add(x, y)) return true;
    if (PyDict_Check(x) && PyDict_Check(y)) {
        if (PyDict_Size(x) != PyDict_Size(y)) return false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(x, &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k), val = py::reinterpret_borrow<py::object>(v);
            PyObject* w = PyDict_GetItemWithError(y, k);
            if (!w) {
                if (!PyErr_Occurred()) return false;
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
                return false;
            }
            if (!deep_equal(val, py::reinterpret_borrow<py::object>(w), open)) return false;
        }
        return true;
    }
    bool lists = PyList_Check(x) && PyList_Check(y);
    bool tuples = PyTuple_Check(x) && PyTuple_Check(y);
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
    if (Py_TYPE(x) == Py_TYPE(y) && PyObject_CheckBuffer(x)) {
        const int same = buffer_equal(x, y);
        if (same >= 0) return same == 1;
    }
    PyObject* r = PyObject_RichCompare(x, y, Py_EQ);
    int t = r ? PyObject_IsTrue(r) : -1;
    Py_XDECREF(r);
    if (t < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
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
        self.attr("current") = private_copy(s);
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
        if (!cur.is_none() && deep_equal(cur, s)) return;
        py::object undo = self.attr("undo");
        if (!cur.is_none()) undo.attr("append")(cur);
        // A negative limit keeps no steps, like 0.
        int64_t lim = std::max<int64_t>(0, to_id(self.attr("limit")));
        py::ssize_t n = length(undo);
        if (n > lim) {
            py::object slice = py::reinterpret_steal<py::object>(PySlice_New(py::int_(n - lim).ptr(), nullptr, nullptr));
            self.attr("undo") = py::list(undo[slice]);
        }
        self.attr("current") = private_copy(s);
        self.attr("redo").attr("clear")();
    }, "commit(self, snapshot: dict[str, typing.Any]) -> None\n\nRecord a new current state; clears the redo list."));
    auto step = [](py::handle self, const char* from, const char* to) -> py::object {
        py::object src = self.attr(from);
        py::object cur = self.attr("current");
        if (length(src) == 0 || cur.is_none()) return py::none();
        self.attr(to).attr("append")(cur);
        py::object snap = src.attr("pop")();
        self.attr("current") = snap;
        return checked_dict_result(snap);
    };
    ns["undo_once"] = method(py::cpp_function([step](py::args a, py::kwargs k) {
        parse_args("undo_once", a, k, {}, {}, 1);
        return step(a[0], "undo", "redo");
    }, "undo_once(self) -> dict[str, typing.Any] | None\n\nStep back; the snapshot to restore, or None when there is nothing to undo."));
    ns["redo_once"] = method(py::cpp_function([step](py::args a, py::kwargs k) {
        parse_args("redo_once", a, k, {}, {}, 1);
        return step(a[0], "redo", "undo");
    }, "redo_once(self) -> dict[str, typing.Any] | None\n\nStep forward again; the snapshot to restore, or None when there is nothing to redo."));
    py::object list_type = py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type);
    quiltra::common::make_record(m, "UndoRedo",
                                 {Field("limit", "int").def(py::int_(200)),
                                  Field("current", "Optional[Dict[str, Any]]").def(py::none()),
                                  Field("undo", "List[Dict[str, Any]]").factory(list_type),
                                  Field("redo", "List[Dict[str, Any]]").factory(list_type)},
                                 ns, false, false,
                                 "Undo/redo over graph snapshots (graph dictionaries): commit() each new state, undo_once() and\n"
                                 "redo_once() give the snapshot to restore; at most `limit` undo steps are kept.");
}

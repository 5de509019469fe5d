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
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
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
// copied with the same shape instead of recursing without end.
using CopyMemo = std::unordered_map<PyObject*, py::object>;

py::object private_copy(py::handle v, CopyMemo& memo) {
    PyObject* o = v.ptr();
    bool dict = PyDict_CheckExact(o), list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o);
    if (PySet_CheckExact(o)) return py::reinterpret_steal<py::object>(PySet_New(o));
    if (!dict && !list && !tuple) return py::reinterpret_borrow<py::object>(v);
    auto seen = memo.find(o);
    if (seen != memo.end()) return seen->second;
    Guard guard;
    if (dict) {
        py::dict out;
        memo.emplace(o, out);
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &val)) {
            py::object copy = private_copy(val, memo);
            if (PyDict_SetItem(out.ptr(), k, copy.ptr()) < 0) throw py::error_already_set();
        }
        return std::move(out);
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    py::list out(n);
    if (list) memo.emplace(o, out);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = private_copy(PySequence_Fast_GET_ITEM(o, i), memo);
    if (list) return std::move(out);
    py::object t = py::reinterpret_steal<py::object>(PyList_AsTuple(out.ptr()));
    memo.emplace(o, t);
    return t;
}

py::object private_copy(py::handle v) {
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
using ComparePairs = std::set<std::pair<PyObject*, PyObject*>>;

bool deep_equal(py::handle a, py::handle b, ComparePairs& open);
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
    if (containers && !open.emplace(x, y).second) return true;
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
    }, "can_undo(self) -> bool"));
    ns["can_redo"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("can_redo", a, k, {}, {}, 1);
        return length(a[0].attr("redo")) > 0;
    }, "can_redo(self) -> bool"));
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
    }, "redo_once(self) -> dict[str, typing.Any] | None"));
    py::object list_type = py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type);
    quiltra::common::make_record(m, "UndoRedo",
                                 {Field("limit", "int").def(py::int_(200)),
                                  Field("current", "Optional[Dict[str, Any]]").def(py::none()),
                                  Field("undo", "List[Dict[str, Any]]").factory(list_type),
                                  Field("redo", "List[Dict[str, Any]]").factory(list_type)},
                                 ns);
}

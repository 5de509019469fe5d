// What our widgets keep per drawn instance, tile by tile, so that it can be given back.
//
// A widget instance is one widget as the tile draws it: the entity and the title (and for the
// node editor the state key) that its state keys are built from. What it keeps lives in the
// tile's state dictionary under those keys, plus what the libraries keep for it (an imnodes
// context stored among those entries, an ImPlot plot under its id). An instance is released
//  - when its entity is freed (the layout UI calls release_entity for each freed tile), and
//  - when its tile is drawn without it and the widget that drew it is gone (a widget rebuilt
//    with a new title every frame), or that widget has drawn under another name for
//    kStaleDraws draws of the tile (a title set anew on the same widget).
// Age counts draws of the tile, not frames: a tile in a hidden tab keeps everything, and so
// does a widget that is only not drawn for a while.
//
// The ledger of a state dictionary holds a reference to it and is dropped, with all it
// tracks, once that reference is the last one.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quiltra::widgets::instances {
namespace py = pybind11;

constexpr long long kStaleDraws = 120;

// A kind of instance: the prefixes of its state keys, each followed by the instance name
// (and, with `subkeys`, optionally by ":" and a sub-name), and what to do with each value
// taken out of the state (null: nothing beyond dropping the reference).
struct Family {
    std::vector<std::string> prefixes;
    bool subkeys = false;
    void (*release)(py::handle key, py::handle value) = nullptr;
    bool own_windows = false;  // its child windows are named by the slot that drawn() gives
};

// The instance `name` (a str) of `family` was drawn in this frame by the widget `drawer` into
// the tile whose state dictionary is `state`. `plot_id`, when not 0, is the id of the ImPlot
// plot it drew in the current ImPlot context.
// For a family that owns windows, returns the instance's slot (else -1): a small number, the
// lowest one free in the tile when the instance first draws, kept while it lives and handed to
// a new instance once it is released. Child windows and popups pushed under it are the ones
// Dear ImGui already keeps, so a title that changes every frame adds no window records.
int drawn(py::handle state, py::handle drawer, const Family& family, std::int64_t entity, py::handle name,
           unsigned plot_id = 0);

// Releases every instance of `entity` drawn into `state`.
void release_entity(py::handle state, std::int64_t entity);

// Frees the draw buffers of the windows that are not drawn, from the frame after the current
// one (windows of a replaced layout were still drawn in this one), at most once a second.
void compact_unused_windows();
// Called once a frame by the layout UI, before it draws a tile: carries out a pending
// compaction request and the release of records (see release_records).
void frame_tick();

// An entity (an int object) as the ledger files it: narrowed to 64 bits with saturation.
std::int64_t entity_of(py::handle entity);

// Destroys `value` when it is an imnodes context handle of the binding.
void destroy_imnodes_context(py::handle value);

// What Dear ImGui and ImPlot keep for what a tile drew: the windows (child windows, popups),
// plots and subplots made while the tile's entity `entity` of `world` drew are filed under it.
// Any other owner files the same way under (`owner`, `key`), an address of its own and a number
// (the layout UI files each layout node's own windows under its path). Watches nest: a record
// is filed under the innermost watch open when it was made.
// Lives around one render; costs a few compares unless something was made.
class RecordWatch {
public:
    RecordWatch(py::handle world, py::handle entity);
    RecordWatch(const void* owner, std::int64_t key);
    ~RecordWatch();
    RecordWatch(const RecordWatch&) = delete;
    RecordWatch& operator=(const RecordWatch&) = delete;

private:
    void open();
    const void* owner_;
    std::int64_t key_;
};

// The records filed under `entity` of `world` are given back once no frame draws them: windows
// neither drawn since the release nor in the frame before (with the tables, tab bars and
// multi-select states they hold), then the plots and subplots. A window that something draws
// again after the release is somebody else's now and stays; with an heir (`heir`, `heir_key`:
// the owner of where the tile was, when the tile only moved) it is filed under the heir, with
// the plots, to go when the heir's records go. frame_tick carries it out.
void release_records(py::handle world, std::int64_t entity, const void* heir = nullptr, std::int64_t heir_key = 0);
void release_records(const void* owner, std::int64_t key, const void* heir = nullptr, std::int64_t heir_key = 0);

}  // namespace quiltra::widgets::instances

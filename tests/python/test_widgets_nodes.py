"""The imnodes demo widget in real headless frames: state keys, contexts, and links made and
deleted with the mouse."""
import dataclasses
import types

import pytest

import imgui
from quiltra.widgets import nodes as Nd
from quiltra.widgets.base import WidgetRenderContext

from widget_frames import WidgetTile as Tile
from imgui_frames import frames  # noqa: F401  (fixture)
from child import run_child

KEYS = ("__imnodes_ctx__:3:Node Editor", "__imnodes_links__:3:Node Editor", "__imnodes_next_link__:3:Node Editor",
        "__imnodes_init__:3:Node Editor")


def pins(frames):
    """Screen positions of node 1's output pin and node 2's input pin in the last frame."""
    (_, x1, y1, _, h1), = [d for d in frames.drawn() if d[0] == "out"]
    (_, x2, y2, _, h2), = [d for d in frames.drawn() if d[0] == "in"]
    title = [d for d in frames.drawn() if d[0] == "Input"][0]
    right = title[1] + title[3] + 8.0  # the node is as wide as its title plus padding
    return (right, y1 + h1 / 2), (x2 - 8.0, y2 + h2 / 2)


def test_record_and_vec2_helper():
    ed = Nd.NodeEditor()
    assert (ed.title, ed.size, ed.show_minimap) == ("Node Editor", (0.0, 0.0), True)
    with pytest.raises(dataclasses.FrozenInstanceError):
        ed.title = "x"
    assert Nd._vec2_xy(None) == (0.0, 0.0)
    assert Nd._vec2_xy(types.SimpleNamespace(x=1, y=2)) == (1.0, 2.0)
    assert Nd._vec2_xy([3, 4]) == (3.0, 4.0)


def test_without_imnodes_only_a_disabled_line(frames):
    tile = Tile(frames, Nd.NodeEditor(), binding=types.SimpleNamespace())
    frames.frame(tile.draw)
    assert frames.texts() == ["ImNodes not available in this imgui binding."]
    assert tile.state == {}


def test_first_frames_write_the_state_once(frames):
    tile = Tile(frames, Nd.NodeEditor())
    frames.frame(tile.draw)
    assert set(tile.state) == {KEYS[0], KEYS[1], KEYS[3]}
    context, links = tile.state[KEYS[0]], tile.state[KEYS[1]]
    assert links == {} and tile.state[KEYS[3]] is True
    frames.frames(2, tile.draw)
    assert tile.state[KEYS[0]] is context and tile.state[KEYS[1]] is links
    assert frames.texts() == ["Input", "out", "Output", "in"]


@pytest.mark.parametrize("with_actions", [True, False])
def test_links_are_made_and_deleted_with_the_mouse_beside_the_minimap(frames, with_actions):
    tile = Tile(frames, Nd.NodeEditor(), with_actions=with_actions)  # minimap shown: the default
    frames.frames(2, tile.draw)
    out_pin, in_pin = pins(frames)
    frames.drag(out_pin, in_pin, tile.draw, steps=6)
    frames.frames(2, tile.draw)
    assert tile.state[KEYS[1]] == {100: (11, 21)}
    assert tile.state[KEYS[2]] == 101
    assert tile.redraws == (1 if with_actions else 0)
    # Dragging the link's end off the input pin deletes it.
    frames.drag(in_pin, (600.0, 450.0), tile.draw, steps=6)
    frames.frames(2, tile.draw)
    assert tile.state[KEYS[1]] == {}
    frames.drag(out_pin, in_pin, tile.draw, steps=6)
    frames.frame(tile.draw)
    assert tile.state[KEYS[1]] == {101: (11, 21)} and tile.state[KEYS[2]] == 102


def test_stored_links_are_drawn_and_the_counter_only_grows(frames):
    tile = Tile(frames, Nd.NodeEditor(show_minimap=False))
    tile.state[KEYS[1]] = {7: (11, 21)}
    tile.state[KEYS[2]] = 300
    frames.frames(2, tile.draw)
    out_pin, in_pin = pins(frames)
    frames.drag(in_pin, (600.0, 450.0), tile.draw, steps=6)  # the stored link is there to detach
    frames.frame(tile.draw)
    assert tile.state[KEYS[1]] == {}
    frames.drag(out_pin, in_pin, tile.draw, steps=6)
    frames.frame(tile.draw)
    assert tile.state[KEYS[1]] == {300: (11, 21)} and tile.state[KEYS[2]] == 301


def test_contexts_per_title_and_restore_of_the_previous_one(frames):
    tile = Tile(frames, Nd.NodeEditor("a", size=(300.0, 200.0)), Nd.NodeEditor("b", size=(-5.0, 100.0)))
    own = frames.nodes_context
    frames.frame(tile.draw)
    a, b = tile.state["__imnodes_ctx__:3:a"], tile.state["__imnodes_ctx__:3:b"]
    assert a != b and imgui.imnodes.GetCurrentContext() == own
    seen = []

    def without_current():
        imgui.imnodes.SetCurrentContext(None)
        tile.widgets[0].render(WidgetRenderContext(imgui=imgui, theme=None, tile_id="t", entity=3,
                                                   available=(1, 1), state=tile.state, actions=None,
                                                   dispatcher=None))
        seen.append(imgui.imnodes.GetCurrentContext())
        imgui.imnodes.SetCurrentContext(own)
    frames.frame(without_current)
    assert seen == [a]  # none was current: the editor's own context stays


@pytest.mark.parametrize("value, error, message", [
    ([], TypeError, "Expected dict, got list"),
    (None, AttributeError, "items"),
])
def test_a_bad_links_entry_fails_with_balanced_stacks(frames, value, error, message):
    tile = Tile(frames, Nd.NodeEditor())
    tile.state[KEYS[1]] = value

    def draw():
        before = frames.stacks()
        with pytest.raises(error, match=message):
            tile.draw()
        assert frames.stacks() == before
    frames.frame(draw)
    imgui.imnodes.SetCurrentContext(frames.nodes_context)


# A stored handle that is no live imnodes context, drawn in a fresh child: taken as one it
# took the process down. The editor gets a new context and draws its two nodes again.
NODES_CHILD = """
import imgui
from imgui_frames import Frames
from widget_frames import WidgetTile
from quiltra.widgets import nodes as Nd
fr = Frames()
tile = WidgetTile(fr, Nd.NodeEditor(size=(600.0, 400.0)))
key = "__imnodes_ctx__:3:Node Editor"
tile.state["__imnodes_links__:3:Node Editor"] = {{100: (11, 21)}}
fr.frame(tile.draw)
first = tile.state[key]
{spoil}
fr.frames(2, tile.draw)
now = tile.state[key]
texts = fr.texts()
print("=>", now != first, "Input" in texts and "Output" in texts, tile.state["__imnodes_links__:3:Node Editor"])


def placed():
    imgui.imnodes.SetCurrentContext(now)
    return tuple(imgui.imnodes.GetNodeGridSpacePos(2))
print("=>", fr.frame(placed))
"""

SPOILED = {
    # (the widget's own cannot be destroyed while it draws in it: a destroyed one stored there)
    "destroyed": "dead = imgui.imnodes.CreateContext(); imgui.imnodes.DestroyContext(dead); tile.state[key] = dead",
    "destroyed-while-current": "dead = imgui.imnodes.CreateContext(); imgui.imnodes.SetCurrentContext(dead); "
                               "imgui.imnodes.DestroyContext(); tile.state[key] = dead",
    "an-implot-context": "tile.state[key] = fr.plot_context",
    "a-dear-imgui-context": "tile.state[key] = fr.context",
    "an-editor-context": "tile.state[key] = imgui.imnodes.EditorContextCreate()",
}


@pytest.mark.parametrize("spoil", SPOILED.values(), ids=SPOILED.keys())
def test_a_stored_handle_that_is_no_live_imnodes_context_is_replaced(tmp_path, spoil):
    done = run_child(NODES_CHILD.format(spoil=spoil), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-800:]
    out = [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")]
    assert out == ["True True {100: (11, 21)}", "(360.0, 120.0)"]

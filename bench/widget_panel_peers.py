"""Peer side of bench_widget_panel.py (runs in the peers' virtual environment): the same widget
panel written as ImGui calls in Python with pyimgui and with imgui-bundle, headless.
Prints one JSON object: {library: {N: median seconds per frame}}."""
import json
import statistics
import sys
import time

KINDS = ("text", "slider", "drag", "input", "check", "button", "colour")


def panel(n):
    return [(KINDS[i % len(KINDS)], f"{KINDS[i % len(KINDS)]} {i}", f"k{i}") for i in range(n)]


def pyimgui_frames(n, frames):
    import imgui
    ctx = imgui.create_context()
    io = imgui.get_io()
    io.display_size = (1280, 20000)
    io.ini_file_name = None
    io.fonts.get_tex_data_as_rgba32()
    items = panel(n)
    state = {}
    times = []
    for _ in range(frames):
        t0 = time.perf_counter()
        imgui.new_frame()
        imgui.set_next_window_position(0, 0)
        imgui.set_next_window_size(1280, 20000)
        imgui.begin("panel")
        for kind, label, key in items:
            if kind == "text":
                imgui.text(label)
            elif kind == "slider":
                ch, v = imgui.slider_float(label, state.get(key, 0.0), 0.0, 1.0)
                if ch:
                    state[key] = v
            elif kind == "drag":
                ch, v = imgui.drag_int(label, state.get(key, 0))
                if ch:
                    state[key] = v
            elif kind == "input":
                ch, v = imgui.input_text(label, state.get(key, ""), 256)
                if ch:
                    state[key] = v
            elif kind == "check":
                ch, v = imgui.checkbox(label, state.get(key, False))
                if ch:
                    state[key] = v
            elif kind == "button":
                imgui.button(label)
            else:
                r, g, b = state.get(key, (1.0, 1.0, 1.0))
                ch, v = imgui.color_edit3(label, r, g, b)
                if ch:
                    state[key] = tuple(v)
        imgui.end()
        imgui.render()
        times.append(time.perf_counter() - t0)
    imgui.destroy_context(ctx)
    return statistics.median(times[frames // 5:])


def bundle_frames(n, frames):
    from imgui_bundle import imgui
    ctx = imgui.create_context()
    io = imgui.get_io()
    io.display_size = (1280, 20000)
    io.set_ini_filename("")
    io.backend_flags |= imgui.BackendFlags_.renderer_has_textures.value
    items = panel(n)
    state = {}
    times = []
    for _ in range(frames):
        t0 = time.perf_counter()
        imgui.new_frame()
        imgui.set_next_window_pos((0, 0))
        imgui.set_next_window_size((1280, 20000))
        imgui.begin("panel")
        for kind, label, key in items:
            if kind == "text":
                imgui.text(label)
            elif kind == "slider":
                ch, v = imgui.slider_float(label, state.get(key, 0.0), 0.0, 1.0)
                if ch:
                    state[key] = v
            elif kind == "drag":
                ch, v = imgui.drag_int(label, state.get(key, 0))
                if ch:
                    state[key] = v
            elif kind == "input":
                ch, v = imgui.input_text(label, state.get(key, ""))
                if ch:
                    state[key] = v
            elif kind == "check":
                ch, v = imgui.checkbox(label, state.get(key, False))
                if ch:
                    state[key] = v
            elif kind == "button":
                imgui.button(label)
            else:
                ch, v = imgui.color_edit3(label, list(state.get(key, (1.0, 1.0, 1.0))))
                if ch:
                    state[key] = tuple(v)
        imgui.end()
        imgui.render()
        times.append(time.perf_counter() - t0)
    imgui.destroy_context(ctx)
    return statistics.median(times[frames // 5:])


def main():
    sizes = [int(x) for x in sys.argv[1].split(",")]
    frames = int(sys.argv[2])
    out = {}
    for name, fn in (("pyimgui", pyimgui_frames), ("imgui-bundle", bundle_frames)):
        try:
            out[name] = {str(n): fn(n, frames) for n in sizes}
        except Exception as e:  # a peer that cannot run headless here is reported, not fatal
            out[name] = {"error": f"{type(e).__name__}: {e}"}
    print(json.dumps(out))


if __name__ == "__main__":
    main()

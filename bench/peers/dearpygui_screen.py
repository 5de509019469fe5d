"""The workbench screen written with Dear PyGui, for bench_app.py.

    python dearpygui_screen.py frames N     # prints the median frame CPU time, ms
    python dearpygui_screen.py idle S       # prints process CPU / wall over S seconds
Dear PyGui has no on-demand mode: its idle screen is drawn continuously.
"""
import json
import statistics
import sys
import time

import dearpygui.dearpygui as dpg

mode, amount = sys.argv[1], float(sys.argv[2])
W, H = 1280, 720
dpg.create_context()
pixels = [v for y in range(200) for x in range(320) for v in ((x % 256) / 255, y / 255, ((x + y) % 256) / 255, 1.0)]
with dpg.texture_registry():
    dpg.add_static_texture(320, 200, pixels, tag="img")

log = ["ready"]
with dpg.window(tag="root", no_title_bar=True, no_move=True, no_resize=True, menubar=True):
    with dpg.menu_bar():
        for m in (" View ", "Layout", "Theme"):
            with dpg.menu(label=m):
                dpg.add_menu_item(label=m.strip())
    with dpg.group(horizontal=True):
        with dpg.child_window(width=int(W * 0.38), height=H - 80):
            with dpg.tab_bar():
                with dpg.tab(label="Controls"):
                    dpg.add_text("Every widget family, each with its change callback:")
                    dpg.add_text("(values are kept in the tile's state)", color=(150, 150, 150))
                    dpg.add_text("coloured text", color=(240, 180, 50))
                    dpg.add_separator()
                    with dpg.group(horizontal=True):
                        dpg.add_button(label="Say hello", callback=lambda: log.append("hello"))
                        dpg.add_checkbox(label="Enabled", default_value=True)
                    dpg.add_slider_float(label="Gain", default_value=0.5, max_value=1.0)
                    dpg.add_slider_int(label="Taps", default_value=8, min_value=1, max_value=64)
                    dpg.add_drag_float(label="Offset", speed=0.05)
                    dpg.add_drag_int(label="Shift")
                    dpg.add_input_float(label="Rate", default_value=48.0)
                    dpg.add_input_int(label="Count", default_value=3)
                    dpg.add_input_text(label="Name", default_value="capture-01")
                    dpg.add_combo(["fast", "balanced", "exact"], label="Mode", default_value="balanced")
                    dpg.add_color_edit((77, 153, 230), label="Tint", no_alpha=True)
                    dpg.add_color_edit((255, 255, 255, 128), label="Overlay")
                    dpg.add_progress_bar(default_value=0.25, overlay="Progress", width=-1)
                    with dpg.collapsing_header(label="Files", default_open=True):
                        dpg.add_text("Input")
                        dpg.add_button(label="Browse")
                    for item in ("first", "second"):
                        dpg.add_text(item)
                with dpg.tab(label="Notes"):
                    dpg.add_text("Drop files on the window.", wrap=0)
        with dpg.group():
            with dpg.group(horizontal=True):
                for name in ("Image", "Scene"):
                    with dpg.child_window(width=int(W * 0.3), height=int((H - 80) * 0.62)):
                        with dpg.tab_bar():
                            with dpg.tab(label=name):
                                dpg.add_image("img")
            with dpg.child_window(width=int(W * 0.6), height=int((H - 80) * 0.36)):
                with dpg.tab_bar():
                    with dpg.tab(label="Log"):
                        dpg.add_text("\n".join(log))
    dpg.add_text("FPS:  60.0 | Active: controls | Redraw: N", tag="status")

dpg.create_viewport(title="peer", width=W, height=H, vsync=False)
dpg.setup_dearpygui()
dpg.show_viewport()
dpg.set_primary_window("root", True)
samples = []
for _ in range(5):            # lay out and upload first
    dpg.render_dearpygui_frame()
if mode == "frames":
    for _ in range(int(amount)):
        c = time.process_time()
        dpg.render_dearpygui_frame()
        samples.append(time.process_time() - c)
    print(json.dumps({"frame_cpu_ms": statistics.median(samples) * 1000.0}))
else:
    c0, t0 = time.process_time(), time.perf_counter()
    while time.perf_counter() - t0 < amount and dpg.is_dearpygui_running():
        dpg.set_value("status", f"FPS: {dpg.get_frame_rate():5.1f} | Active: controls | Redraw: N")
        dpg.render_dearpygui_frame()
    print(json.dumps({"idle_cpu": (time.process_time() - c0) / (time.perf_counter() - t0)}))
dpg.destroy_context()

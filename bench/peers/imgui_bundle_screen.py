"""The workbench screen written with imgui-bundle (hello_imgui runner), for bench_app.py.

    python imgui_bundle_screen.py frames N     # prints the median frame CPU time, ms
    python imgui_bundle_screen.py idle S       # prints process CPU / wall over S seconds idle
"""
import json

import numpy as np
import statistics
import sys
import time

from imgui_bundle import hello_imgui, imgui

mode, amount = sys.argv[1], float(sys.argv[2])
state = dict(enabled=True, gain=0.5, taps=8, offset=0.0, shift=0, rate=48.0, count=3, name="capture-01", mode=1,
             tint=[0.3, 0.6, 0.9], overlay=[1.0, 1.0, 1.0, 0.5], progress=0.25, status=True)
img = np.zeros((200, 320, 4), dtype=np.uint8)
img[..., 0] = (np.arange(320) % 256).astype(np.uint8)[None, :]
img[..., 1] = np.arange(200, dtype=np.uint8)[:, None]
img[..., 3] = 255
tex = {}
samples, marks = [], {}
log = ["ready"]


def widgets():
    imgui.text("Every widget family, each with its change callback:")
    imgui.text_disabled("(values are kept in the tile's state)")
    imgui.text_colored(imgui.ImVec4(0.95, 0.7, 0.2, 1.0), "coloured text")
    imgui.separator()
    if imgui.button("Say hello"):
        log.append("hello")
    imgui.same_line()
    _, state["enabled"] = imgui.checkbox("Enabled", state["enabled"])
    _, state["gain"] = imgui.slider_float("Gain", state["gain"], 0.0, 1.0)
    _, state["taps"] = imgui.slider_int("Taps", state["taps"], 1, 64)
    _, state["offset"] = imgui.drag_float("Offset", state["offset"], 0.05)
    _, state["shift"] = imgui.drag_int("Shift", state["shift"])
    _, state["rate"] = imgui.input_float("Rate", state["rate"])
    _, state["count"] = imgui.input_int("Count", state["count"])
    _, state["name"] = imgui.input_text("Name", state["name"])
    _, state["mode"] = imgui.combo("Mode", state["mode"], ["fast", "balanced", "exact"])
    _, state["tint"] = imgui.color_edit3("Tint", state["tint"])
    _, state["overlay"] = imgui.color_edit4("Overlay", state["overlay"])
    imgui.progress_bar(state["progress"], imgui.ImVec2(-1, 0), "Progress")
    if imgui.collapsing_header("Files", imgui.TreeNodeFlags_.default_open):
        imgui.text("Input")
        imgui.button("Browse")
    for i, item in enumerate(["first", "second"]):
        imgui.text(item)


def tabs(name, items, w, h):
    imgui.begin_child(name, imgui.ImVec2(w, h))
    if imgui.begin_tab_bar(name + "tabs"):
        for label, draw in items:
            if imgui.begin_tab_item(label)[0]:
                draw()
                imgui.end_tab_item()
        imgui.end_tab_bar()
    imgui.end_child()


def picture():
    if "id" not in tex:
        t = hello_imgui.create_texture_gpu_from_rgba_data(img)
        tex["t"], tex["id"] = t, t.texture_id()
    imgui.image(imgui.ImTextureRef(tex["id"]), imgui.ImVec2(320, 200))


def gui():
    now = time.process_time()
    if "last" in marks:
        samples.append(now - marks["last"])
    marks["last"] = now
    avail = imgui.get_content_region_avail()
    left = avail.x * 0.38
    tabs("left", [("Controls", widgets), ("Notes", lambda: imgui.text_wrapped("Drop files on the window."))],
         left, avail.y)
    imgui.same_line()
    imgui.begin_group()
    top = avail.y * 0.62
    tabs("image", [("Image", picture)], (avail.x - left) / 2 - 4, top)
    imgui.same_line()
    tabs("scene", [("Scene", picture)], (avail.x - left) / 2 - 4, top)
    tabs("log", [("Log", lambda: imgui.text("\n".join(log)))], avail.x - left - 8, avail.y - top - 8)
    imgui.end_group()
    if mode == "frames" and len(samples) >= amount:
        hello_imgui.get_runner_params().app_shall_exit = True
    if mode == "idle":
        if "t0" not in marks:    # measured from the first frame: start-up is not idling
            marks["c0"], marks["t0"] = time.process_time(), time.perf_counter()
        elif time.perf_counter() - marks["t0"] > amount:
            marks["idle"] = (time.process_time() - marks["c0"]) / (time.perf_counter() - marks["t0"])
            hello_imgui.get_runner_params().app_shall_exit = True


def menus():
    for menu in (" View ", "Layout", "Theme"):
        if imgui.begin_menu(menu):
            imgui.menu_item(menu.strip(), "", False)
            imgui.end_menu()


def status():
    imgui.text(f"FPS: {imgui.get_io().framerate:5.1f} | Active: controls | Redraw: N")


rp = hello_imgui.RunnerParams()
rp.app_window_params.window_title = "peer"
rp.app_window_params.window_geometry.size = (1280, 720)
rp.app_window_params.restore_previous_geometry = False
rp.imgui_window_params.show_menu_bar = True
rp.imgui_window_params.show_status_bar = True
rp.imgui_window_params.default_imgui_window_type = hello_imgui.DefaultImGuiWindowType.provide_full_screen_window
rp.ini_filename = ""
rp.callbacks.show_gui = gui
rp.callbacks.show_menus = menus
rp.callbacks.show_status = status
rp.fps_idling.vsync_to_monitor = False
rp.fps_idling.enable_idling = mode == "idle"
hello_imgui.run(rp)
if mode == "frames":
    print(json.dumps({"frame_cpu_ms": statistics.median(samples[5:]) * 1000.0}))
else:
    print(json.dumps({"idle_cpu": marks["idle"]}))

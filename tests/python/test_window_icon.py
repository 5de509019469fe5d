"""Window icons: the PNG decoder behind `glfw.Image`, the bounds that keep a small file from
claiming gigabytes, and the icon GLFW is handed, seen on the X window of a real App."""
import json
import os
import random
import shutil
import struct
import zlib

import pytest

import imgui.glfw as glfw
from child import run_child


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_file(path, w, h, ctype, data, *, palette=None, trns=None, compressed=False):
    """A PNG of `w`x`h` 8-bit pixels of colour type `ctype`; `data` is the filtered scanlines."""
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, ctype, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", palette)
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", data if compressed else zlib.compress(data)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)
    return path


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def filtered(rows, ch):
    """`rows` (bytes each) as PNG scanlines, row y filtered with filter type y % 5."""
    out, prev = bytearray(), bytes(len(rows[0]))
    for y, row in enumerate(rows):
        f = y % 5
        out.append(f)
        for i, x in enumerate(row):
            a = row[i - ch] if i >= ch else 0
            b, c = prev[i], (prev[i - ch] if i >= ch else 0)
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][f]
            out.append((x - pred) & 255)
        prev = row
    return bytes(out)


def rgba_of(ctype, s, palette, trns):
    if ctype == 0:
        return bytes([s[0]] * 3 + [255])
    if ctype == 2:
        return bytes(s) + b"\xff"
    if ctype == 3:
        k = s[0]
        return palette[3 * k:3 * k + 3] + bytes([trns[k] if k < len(trns) else 255])
    if ctype == 4:
        return bytes([s[0]] * 3 + [s[1]])
    return bytes(s)


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


@pytest.mark.parametrize("ctype", CHANNELS, ids=["grey", "rgb", "palette", "grey+alpha", "rgba"])
@pytest.mark.parametrize("w, h", [(7, 10), (1, 5), (33, 6)])
def test_decoded_pixels_are_the_encoded_ones_under_every_filter(tmp_path, ctype, w, h):
    rnd = random.Random(ctype * 1000 + w)
    ch = CHANNELS[ctype]
    palette = bytes(rnd.randrange(256) for _ in range(3 * 16)) if ctype == 3 else None
    trns = bytes(rnd.randrange(256) for _ in range(5)) if ctype == 3 else None
    top = 16 if ctype == 3 else 256
    rows = [bytes(rnd.randrange(top) for _ in range(w * ch)) for _ in range(h)]
    path = png_file(tmp_path / "icon.png", w, h, ctype, filtered(rows, ch), palette=palette, trns=trns)
    img = glfw.Image(str(path))
    want = b"".join(rgba_of(ctype, row[x * ch:(x + 1) * ch], palette, trns) for row in rows for x in range(w))
    assert (img.width, img.height, img.pixels) == (w, h, want)


@pytest.mark.parametrize("case, message", [
    ("truncated rows", "truncated PNG image data"),
    ("no image data", "truncated PNG image data"),
    ("damaged data", "Error -3"),
    ("zero width", "bad PNG size"),
])
def test_a_broken_icon_file_raises_naming_the_file(tmp_path, case, message):
    path = tmp_path / "icon.png"
    rows = filtered([bytes(16)] * 4, 4)
    if case == "truncated rows":
        png_file(path, 4, 5, 6, rows)
    elif case == "no image data":
        png_file(path, 4, 4, 6, b"", compressed=True)
    elif case == "damaged data":
        png_file(path, 4, 4, 6, b"\x78\x9c\xff\xff\xff\xff" + bytes(20), compressed=True)
    else:
        png_file(path, 0, 4, 6, rows)
    with pytest.raises(Exception, match=message) as err:
        glfw.Image(str(path))
    assert case == "damaged data" or str(path) in str(err.value)


def zeros_stream(chunks):
    """A zlib stream of `chunks` x 16 MiB of zero bytes (about 1 MB per GiB), made at once: after
    a full flush every 16 MiB block compresses to the same bytes."""
    c = zlib.compressobj(9)
    z = bytes(16 << 20)
    head = c.compress(z) + c.flush(zlib.Z_FULL_FLUSH)
    body = c.compress(z) + c.flush(zlib.Z_FULL_FLUSH)
    tail = c.flush()
    n = chunks * len(z)
    return head + body * (chunks - 1) + tail[:-4] + struct.pack(">I", ((n % 65521) << 16) | 1)   # adler32 of zeros


def bomb(path, w, h):
    """A 1.5 MB PNG of `w`x`h` RGBA whose data inflates to 1.5 GB."""
    return png_file(path, w, h, 6, zeros_stream(96), compressed=True)


DECODE_CHILD = """
    import sys, imgui.glfw as glfw
    try:
        img = glfw.Image(sys.argv[1])
        print("=>", img.width, img.height, img.pixels == bytes(img.width * img.height * 4))
    except ValueError as e:
        print("=> ValueError", e)
"""


@pytest.mark.parametrize("w, h, want", [
    (64, 64, "64 64 True"),                      # the image is read, the rest never inflated
    (4096, 4096, "4096 4096 True"),              # the largest accepted, in a few hundred MB
    (16384, 16384, "ValueError PNG image of 16384x16384 pixels is too large for an icon (at most 4096 pixels a side)"),
    (5000, 10, "ValueError PNG image of 5000x10 pixels is too large for an icon (at most 4096 pixels a side)"),
])
def test_an_icon_whose_data_inflates_to_gigabytes_is_decoded_in_bounded_memory(tmp_path, w, h, want):
    # This used to take 3.1 GB and five seconds before the window opened.
    path = bomb(tmp_path / "bomb.png", w, h)
    done = run_child(DECODE_CHILD, cwd=tmp_path, args=(path,), address_space=1 << 30)
    assert done.returncode == 0, done.stderr[-800:]
    got = [line[3:] for line in done.stdout.splitlines() if line.startswith("=> ")]
    assert len(got) == 1 and got[0].startswith(want), got


needs_x = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")

APP_CHILD = r"""
import json, os, shutil, subprocess, sys, warnings
from quiltra.app import App, AppConfig
icon, title = sys.argv[1], sys.argv[2]
app = App(config=AppConfig(settings_path="settings.json", icon_path=icon, title=title, width=320, height=240,
                           vsync=False))
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    app.create_window()
    frames = [app.update(), app.update()]
    prop = None
    if shutil.which("xprop"):
        prop = subprocess.run(["xprop", "-len", "1048576", "-name", title, "-notype", "32c", "_NET_WM_ICON"],
                              capture_output=True, text=True).stdout
    opened = app._window is not None
    app.shutdown()
icon = None
if prop and "=" in prop:
    nums = [int(v) for v in prop.split("=", 1)[1].replace(",", " ").split()]
    w, h = nums[0], nums[1]
    icon = {"size": [w, h], "corners": [nums[2], nums[2 + w - 1], nums[2 + w * h - 1]]}
print(json.dumps({"opened": opened, "frames": frames, "warnings": [str(w.message) for w in seen],
                  "saved": os.path.exists("settings.json"), "icon": icon}))
"""

RED, BLUE, GREEN = 0xFFFF0000, 0xFF0000FF, 0xFF00FF00   # as the window's icon property holds them (ARGB)


def halves(tmp_path, w, h, green_row=False):
    """An RGBA icon, red on its left half and blue on its right (its last row green if asked)."""
    rows = [(b"\xff\x00\x00\xff" * (w // 2) + b"\x00\x00\xff\xff" * (w - w // 2)) for _ in range(h)]
    if green_row:
        rows[-1] = b"\x00\xff\x00\xff" * w
    return png_file(tmp_path / "icon.png", w, h, 6, b"".join(b"\x00" + r for r in rows))


@needs_x
@pytest.mark.parametrize("make, size, corners", [
    (lambda p: halves(p, 2048, 2048), [256, 256], [RED, BLUE, BLUE]),    # Xlib ended the process (BadLength)
    (lambda p: halves(p, 4096, 1024), [256, 64], [RED, BLUE, BLUE]),
    (lambda p: halves(p, 48, 300), [41, 256], [RED, BLUE, BLUE]),
    (lambda p: halves(p, 64, 32, green_row=True), [64, 32], [RED, BLUE, GREEN]),          # small enough: handed over as it is
], ids=["2048 square", "4096 wide", "300 tall", "small"])
def test_a_large_icon_is_scaled_down_and_the_window_opens(tmp_path, make, size, corners):
    path = make(tmp_path)
    done = run_child(APP_CHILD, cwd=tmp_path, args=(path, "icon-" + tmp_path.name), timeout=120)
    assert done.returncode == 0, done.stderr[-1500:]
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["opened"] and got["frames"] == [True, True] and got["saved"] and got["warnings"] == [], got
    if got["icon"] is not None:
        assert got["icon"] == {"size": size, "corners": corners}


@needs_x
@pytest.mark.parametrize("w, h, warning", [
    (64, 64, None),
    (16384, 16384, "PNG image of 16384x16384 pixels is too large for an icon (at most 4096 pixels a side)"),
])
def test_an_icon_bomb_leaves_the_window_opening_in_bounded_memory(tmp_path, w, h, warning):
    path = bomb(tmp_path / "bomb.png", w, h)
    done = run_child(APP_CHILD, cwd=tmp_path, args=(path, "bomb-" + tmp_path.name), timeout=120,
                     address_space=2 << 30)
    assert done.returncode == 0, done.stderr[-1500:]
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["opened"] and got["frames"] == [True, True] and got["saved"], got
    if warning is None:
        assert got["warnings"] == []
        if got["icon"] is not None:
            assert got["icon"]["size"] == [w, h]
    else:
        assert got["warnings"] == [f"quiltra: window icon {path} could not be set: {warning}: {path}"]

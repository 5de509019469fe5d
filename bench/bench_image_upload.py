"""Image upload throughput: 1080p and 4K RGBA frames into one reused OpenGL texture.

Ours: quiltra.integrations.image_texture.upload_image (reads the array's buffer in place).
Peers, in the same run: the same upload written in Python with PyOpenGL (the same state calls
and glTexImage2D of the array), and a plain memcpy of the same bytes (numpy.copyto into a
preallocated array), the floor of any upload. Every upload is followed by glFinish so that the
driver's copy is inside the timing. Prints the median MB/s of each and the throughput ratios (above 1: ours is faster).

Needs an X display (Xvfb is fine); LIBGL_ALWAYS_SOFTWARE=1 measures Mesa's software path.

    QUILTRA_PYDIR=build/dev/python python bench/bench_image_upload.py [--repeat R]
"""
import argparse
import os
import statistics
import sys
import time

if os.environ.get("QUILTRA_PYDIR"):
    sys.path.insert(0, os.environ["QUILTRA_PYDIR"])

import numpy as np  # noqa: E402
from OpenGL import GL  # noqa: E402

import imgui.glfw as glfw  # noqa: E402
from quiltra.integrations.image_texture import ensure_image_texture, upload_image  # noqa: E402

SIZES = [("1080p", 1080, 1920), ("4K", 2160, 3840)]


def open_context():
    if not glfw.Init():
        sys.exit("no display: " + glfw.GetLastError())
    glfw.WindowHint(glfw.CONTEXT_VERSION_MAJOR, 3)
    glfw.WindowHint(glfw.CONTEXT_VERSION_MINOR, 3)
    glfw.WindowHint(glfw.OPENGL_PROFILE, glfw.OPENGL_CORE_PROFILE)
    glfw.WindowHint(glfw.VISIBLE, False)
    win = glfw.CreateWindow(64, 64, "bench", None, None)
    glfw.MakeContextCurrent(win)
    return win


def pyopengl_upload(tex, img):
    h, w = img.shape[:2]
    GL.glPixelStorei(GL.GL_UNPACK_ALIGNMENT, 1)
    GL.glBindTexture(GL.GL_TEXTURE_2D, tex)
    for p, v in ((GL.GL_TEXTURE_SWIZZLE_R, GL.GL_RED), (GL.GL_TEXTURE_SWIZZLE_G, GL.GL_GREEN),
                 (GL.GL_TEXTURE_SWIZZLE_B, GL.GL_BLUE), (GL.GL_TEXTURE_SWIZZLE_A, GL.GL_ALPHA)):
        GL.glTexParameteri(GL.GL_TEXTURE_2D, p, v)
    GL.glTexImage2D(GL.GL_TEXTURE_2D, 0, GL.GL_RGBA, w, h, 0, GL.GL_RGBA, GL.GL_UNSIGNED_BYTE, img)
    GL.glBindTexture(GL.GL_TEXTURE_2D, 0)


def timed(fn, repeat):
    fn()  # warm-up: first allocation of the texture storage
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return statistics.median(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    win = open_context()
    tex = ensure_image_texture(None)
    rng = np.random.default_rng(1)
    print(f"renderer: {GL.glGetString(GL.GL_RENDERER).decode()}")
    print(f"{'frame':<7}{'MB':>8}{'ours MB/s':>12}{'PyOpenGL MB/s':>15}{'memcpy MB/s':>13}"
          f"{'ours/PyOpenGL':>15}{'ours/memcpy':>13}")
    for name, h, w in SIZES:
        img = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
        dst = np.empty_like(img)
        mb = img.nbytes / 1e6

        def ours():
            upload_image(tex, img)
            GL.glFinish()

        def peer():
            pyopengl_upload(tex, img)
            GL.glFinish()

        t_ours = timed(ours, args.repeat)
        t_peer = timed(peer, args.repeat)
        t_copy = timed(lambda: np.copyto(dst, img), args.repeat)
        print(f"{name:<7}{mb:>8.1f}{mb / t_ours:>12.0f}{mb / t_peer:>15.0f}{mb / t_copy:>13.0f}"
              f"{t_peer / t_ours:>15.2f}{t_copy / t_ours:>13.2f}")
    glfw.DestroyWindow(win)
    glfw.Terminate()


if __name__ == "__main__":
    main()

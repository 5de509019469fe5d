"""Plots drawn into a real window and compared by their pixels (Xvfb + Mesa).

    with plot_window(480, 360) as win:      # a GLWindow with an ImPlot context
        img = pixels(win, draw)             # H x W x 3 ints, rows from the top
    unmatched(a, b)                         # series pixels of a that b lacks nearby
"""
import contextlib

import numpy as np

import imgui
from gl_window import GLWindow


@contextlib.contextmanager
def plot_window(width, height):
    win = GLWindow(width, height)
    plot_ctx = imgui.implot.CreateContext()
    try:
        yield win
    finally:
        imgui.implot.DestroyContext(plot_ctx)
        win.close()


def pixels(win, draw, frames=3):
    """The window after `frames` frames of draw() (a plot settles in the second)."""
    for _ in range(frames):
        px = win.frame(draw)
    return np.frombuffer(px, np.uint8).reshape(win.height, win.width, 4)[::-1, :, :3].astype(int)


def ink(img, strength=110):
    """Pixels a red series covers, antialiased edges from `strength` up."""
    return (img[:, :, 0] - np.maximum(img[:, :, 1], img[:, :, 2])) > strength


def unmatched(a, b, ink=ink):
    """Series pixels of `a` with no trace of the series in `b` within one pixel: antialiasing
    may shade a pixel differently, it may not move the series."""
    h, w = a.shape[:2]
    pad = np.pad(ink(b, 30), 1)
    near = np.zeros((h, w), bool)
    for dy in range(3):
        for dx in range(3):
            near |= pad[dy:dy + h, dx:dx + w]
    return int((ink(a) & ~near).sum())

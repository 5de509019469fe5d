"""A status bar that counts the frames that drew it: the App's own count of what it drew, for
tests of when it draws (in the test process or in a child's code)."""


class CountingBar:
    def __init__(self):
        self.frames = 0

    def height(self, imgui, ctx):
        return 20.0

    def render_bar(self, imgui, ctx, *, w, h):
        self.frames += 1

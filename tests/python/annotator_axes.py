"""Where the segment annotator's samples are on screen, read from the tick labels its plot drew.

    ax = Axes(drawn)        # drawn: (text, x, y, w, h) runs of the last frame
    ax.px(12)               # pixel column of sample 12
    ax.sample(300.0)        # the sample under pixel column 300
    ax.y                    # a pixel row inside the plot area, clear of the legend at its top
"""
import re


class Axes:
    def __init__(self, drawn):
        nums = [(float(t), x + w / 2, y + h / 2) for t, x, y, w, h in drawn
                if re.fullmatch(r"-?\d+(\.\d+)?", t)]
        row = max(y for _, _, y in nums)
        xt = sorted((v, px) for v, px, y in nums if y == row)
        (v0, p0), (v1, p1) = xt[0], xt[-1]
        self.px_per_x = (p1 - p0) / (v1 - v0)
        self._x0, self._p0 = v0, p0
        self.row = row

    def px(self, sample):
        return self._p0 + (sample - self._x0) * self.px_per_x

    def sample(self, px):
        """The sample under pixel column `px`, rounded as the annotator rounds it."""
        return round(self._x0 + (px - self._p0) / self.px_per_x)

    @property
    def y(self):
        return self.row - 80.0

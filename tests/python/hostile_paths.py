"""Paths that name something other than a regular file, made inside a test's own tmp_path.

    path, node = hostile(tmp_path, "link_to_char_device")
    ...                                   # hand `path` to a reader or writer
    node.assert_intact()                  # the FIFO / device node / folder is still what it was

The character device is (1, 3), the null device, made with mknod inside tmp_path: a writer
that follows it would replace the node, a reader would get endless nothing from a zero device
and a hang from a FIFO.
"""
import errno
import os
import stat

import pytest

NODE_KINDS = ["fifo", "char_device", "directory", "link_to_fifo", "link_to_char_device", "link_to_directory"]


class Node:
    def __init__(self, path):
        self.path = path
        st = os.lstat(path)
        self.mode, self.rdev = stat.S_IFMT(st.st_mode), st.st_rdev

    def assert_intact(self):
        st = os.lstat(self.path)
        assert (stat.S_IFMT(st.st_mode), st.st_rdev) == (self.mode, self.rdev), f"{self.path} was replaced"


def hostile(tmp_path, kind):
    """(path to hand out, the node it names) for one of NODE_KINDS."""
    node = tmp_path / "node"
    base = kind.removeprefix("link_to_")
    if base == "fifo":
        os.mkfifo(node)
    elif base == "char_device":
        try:
            os.mknod(node, stat.S_IFCHR | 0o600, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs root")
    elif base == "directory":
        node.mkdir()
    else:
        raise ValueError(kind)
    path = node
    if kind.startswith("link_to_"):
        path = tmp_path / "link.json"
        path.symlink_to(node)
    return path, Node(node)


def expected_errno(kind):
    """What a reader or writer refuses the path with: a folder as IsADirectoryError, the rest EINVAL."""
    return errno.EISDIR if kind.endswith("directory") else errno.EINVAL

"""The crossfiledialog module the pickers call: queued answers and dialog programs."""
import os
import stat

import pytest

import crossfiledialog


@pytest.fixture(autouse=True)
def clean():
    crossfiledialog._reset()
    yield
    crossfiledialog._reset()


def test_queued_answers_come_back_in_order_and_calls_are_noted():
    crossfiledialog._queue_answer("/a")
    crossfiledialog._queue_answer(["/b", "/c"])
    assert crossfiledialog.open_file(title="T", start_dir="/s", filter={"All": "*"}) == "/a"
    assert crossfiledialog.save_file(title="S") == ["/b", "/c"]
    assert crossfiledialog._calls == [
        ("open_file", {"title": "T", "start_dir": "/s", "filter": {"All": "*"}}),
        ("save_file", {"title": "S", "start_dir": None, "filter": None}),
    ]


def test_queued_exception_is_raised():
    crossfiledialog._queue_answer(OSError("dialog broke"))
    with pytest.raises(OSError, match="dialog broke"):
        crossfiledialog.choose_folder()


CALLS = [crossfiledialog.open_file, crossfiledialog.choose_folder, crossfiledialog.save_file]


@pytest.mark.parametrize("call", CALLS)
def test_no_desktop_says_so(monkeypatch, call):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    with pytest.raises(crossfiledialog.DialogUnavailableError, match="^No display for a file dialog"):
        call()


@pytest.mark.parametrize("call", CALLS)
def test_no_dialog_program_says_so(tmp_path, monkeypatch, call):
    monkeypatch.setenv("PATH", str(tmp_path))     # neither zenity nor kdialog
    monkeypatch.setenv("DISPLAY", ":99")
    with pytest.raises(crossfiledialog.DialogUnavailableError,
                       match="^No file dialog program found: install zenity or kdialog.$"):
        call()
    assert issubclass(crossfiledialog.DialogUnavailableError, RuntimeError)


def fake_program(tmp_path, name, reply, code=0):
    """A dialog program that writes its arguments, one per line, and prints `reply`."""
    log = tmp_path / "args.txt"
    prog = tmp_path / name
    prog.write_text(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{log}'; done\n"
                    f"printf '%s\\n' '{reply}'\nexit {code}\n")
    prog.chmod(prog.stat().st_mode | stat.S_IXUSR)
    return log


@pytest.mark.parametrize("call, expected", [
    (lambda: crossfiledialog.open_file(title="Pick; rm -rf x", start_dir="/d i r",
                                       filter={"Images": ["*.png", "*.jpg"]}),
     ["--file-selection", "--title=Pick; rm -rf x", "--filename=/d i r/", "--file-filter=Images | *.png *.jpg"]),
    (lambda: crossfiledialog.choose_folder(title="F"), ["--file-selection", "--title=F", "--directory"]),
    (lambda: crossfiledialog.save_file(), ["--file-selection", "--save", "--confirm-overwrite"]),
])
def test_zenity_gets_its_arguments_as_a_list(tmp_path, monkeypatch, call, expected):
    log = fake_program(tmp_path, "zenity", "/chosen path")
    monkeypatch.setenv("PATH", str(tmp_path) + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.setenv("DISPLAY", ":99")
    assert call() == "/chosen path"
    assert log.read_text().splitlines() == expected


def test_cancelled_program_gives_none(tmp_path, monkeypatch):
    fake_program(tmp_path, "zenity", "", code=1)
    monkeypatch.setenv("PATH", str(tmp_path) + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.setenv("DISPLAY", ":99")
    assert crossfiledialog.open_file() is None

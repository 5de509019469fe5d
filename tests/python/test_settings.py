"""The settings file: format, reading rules, writing, and what outside input cannot do to it."""
import json
import os

import pytest

from quiltra.storage.settings import AppSettings, SettingsStorage


@pytest.fixture
def path(tmp_path):
    return tmp_path / "settings.json"


def write(path, text):
    path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return path


@pytest.mark.parametrize("text, expected", [
    ("{}", AppSettings()),
    ("[1, 2]", AppSettings()),
    ('"dark"', AppSettings()),
    ("3", AppSettings()),
    ("null", AppSettings()),
    ('{"window_pos": [10.9, -3.2]}', AppSettings(window_pos=(10, -3))),
    ('{"window_pos": [" 7 ", "+8"], "window_size": [true, false]}', AppSettings((7, 8), (1, 0))),
    ('{"window_pos": [1, 2, 3], "window_size": [800, 600], "theme_name": "light"}',
     AppSettings(None, (800, 600), "light")),
    ('{"window_pos": "10,20", "window_size": {"w": 1}, "theme_name": "Light"}', AppSettings(theme_name="Light")),
    ('{"theme_name": ""}', AppSettings()),
    ('{"theme_name": 5}', AppSettings()),
    ('{"theme_name": null, "window_size": 3}', AppSettings()),
    # a value that cannot be read loses only itself
    ('{"window_pos": ["left", 2], "window_size": [640, 480], "theme_name": "light"}',
     AppSettings(None, (640, 480), "light")),
    ('{"window_pos": [null, 2], "window_size": [1e400, 2], "theme_name": "dark"}', AppSettings(theme_name="dark")),
])
def test_load_cases(path, text, expected):
    assert SettingsStorage().load(write(path, text)) == expected


def test_missing_file_loads_defaults_and_creates_nothing(tmp_path):
    p = tmp_path / "none" / "settings.json"
    assert SettingsStorage().load(str(p)) == AppSettings()
    assert not p.parent.exists()


@pytest.mark.parametrize("content, error", [
    (b"", ValueError),
    (b"\xef\xbb\xbf{}", ValueError),
    (b"{\"theme_name\": \"\xff\"}", UnicodeDecodeError),
    (b"[" * 100000 + b"]" * 100000, ValueError),      # refused before the decoder recurses
    (b"{\"pad\": \"" + b"x" * (2 << 20) + b"\"}", OSError),   # a settings file is never that large: refused unread
])
def test_unreadable_content_raises(path, content, error):
    with pytest.raises(error):
        SettingsStorage().load(write(path, content))


def test_depth_limit_ignores_brackets_inside_strings(path):
    write(path, json.dumps({"theme_name": "[" * 100, "window_pos": [1, 2]}))
    assert SettingsStorage().load(path) == AppSettings((1, 2), None, "[" * 100)


def test_save_writes_the_documented_layout_and_clamps_the_record(path):
    s = AppSettings(window_pos=(100, 200), window_size=(1280, 720), theme_name="dark")
    SettingsStorage().save(path, s)
    assert path.read_text(encoding="utf-8") == (
        '{\n  "window_pos": [\n    100,\n    200\n  ],\n  "window_size": [\n    1280,\n    720\n  ],\n'
        '  "theme_name": "dark"\n}')
    s = AppSettings(window_pos=(-20, 5), window_size=(50, 800))
    SettingsStorage().save(path, s)
    assert (s.window_pos, s.window_size) == ((0, 5), (100, 800))
    assert json.loads(path.read_text()) == {"window_pos": [0, 5], "window_size": [100, 800], "theme_name": None}
    SettingsStorage(indent=0).save(path, AppSettings())
    assert path.read_text() == '{\n"window_pos": null,\n"window_size": null,\n"theme_name": null\n}'


def test_round_trip_and_non_ascii_names(path):
    s = AppSettings((3, 4), (640, 480), "夜间 ☾")
    SettingsStorage(indent=4).save(str(path), s)
    assert "夜间 ☾" in path.read_text(encoding="utf-8")
    assert '        3,' in path.read_text()
    assert SettingsStorage().load(path) == s


def test_lone_surrogates_are_written_as_escapes_and_read_back(path):
    # A name set by code, and another writer's member as json.loads gives the file's "\udc01".
    write(path, '{"note": "caf\\udc01"}')
    s = AppSettings(theme_name="dark\ud800 ☾")
    SettingsStorage().save(path, s)
    assert path.read_bytes().decode("utf-8") == (
        '{\n  "window_pos": null,\n  "window_size": null,\n  "theme_name": "dark\\ud800 ☾",\n  "note": "caf\\udc01"\n}')
    assert SettingsStorage().load(path) == s
    assert json.loads(path.read_text())["note"] == "caf\udc01"


def test_three_element_position_is_written_whole_and_not_read_back(path):
    SettingsStorage().save(path, AppSettings(window_pos=[1, 2, 3]))
    assert json.loads(path.read_text())["window_pos"] == [1, 2, 3]
    assert SettingsStorage().load(path).window_pos is None


def test_members_written_by_others_are_kept(path):
    write(path, json.dumps({"theme_name": "light", "recent": ["a.json"], "zoom": 1.5}))
    SettingsStorage().save(path, AppSettings((1, 2), (300, 200), "dark"))
    data = json.loads(path.read_text())
    assert list(data) == ["window_pos", "window_size", "theme_name", "recent", "zoom"]
    assert data["recent"] == ["a.json"] and data["theme_name"] == "dark"


def test_writes_replace_the_file_atomically(path):
    # (A write that fails part-way keeps the old file: test_file_rules.)
    SettingsStorage().save(path, AppSettings(theme_name="dark"))
    # A temporary sibling left by a crash is neither read nor in the way.
    write(path.parent / (path.name + ".tmp"), "{garbage")
    SettingsStorage().save(path, AppSettings(theme_name="light"))
    assert SettingsStorage().load(path).theme_name == "light"
    assert sorted(p.name for p in path.parent.iterdir()) == ["settings.json", "settings.json.tmp"]


def test_a_link_to_a_regular_file_is_kept_and_its_target_replaced(tmp_path):
    real = tmp_path / "real.json"
    SettingsStorage().save(real, AppSettings(theme_name="dark"))
    real.chmod(0o640)
    link, dangling = tmp_path / "settings.json", tmp_path / "new.json"
    link.symlink_to(real)
    dangling.symlink_to(tmp_path / "made.json")
    SettingsStorage().save(link, AppSettings(theme_name="light"))
    SettingsStorage().save(dangling, AppSettings(theme_name="light"))
    assert link.is_symlink() and dangling.is_symlink()
    assert os.stat(real).st_mode & 0o777 == 0o640
    assert SettingsStorage().load(link).theme_name == "light" == SettingsStorage().load(tmp_path / "made.json").theme_name
    assert sorted(p.name for p in tmp_path.iterdir()) == ["made.json", "new.json", "real.json", "settings.json"]


def test_save_into_a_missing_folder_fails_and_creates_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        SettingsStorage().save(tmp_path / "no" / "settings.json", AppSettings())
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize("arg, got", [(None, "NoneType"), ([1], "list"), (type("D", (dict,), {})(), "D")])
def test_from_dict_takes_exactly_a_dict(arg, got):
    with pytest.raises(TypeError, match=rf"Argument 'd' has incorrect type \(expected dict, got {got}\)"):
        AppSettings.from_dict(arg)


def test_unencodable_value_writes_nothing(path):
    write(path, "{}")
    with pytest.raises(TypeError):
        SettingsStorage().save(path, AppSettings(theme_name=object()))
    assert path.read_text() == "{}"

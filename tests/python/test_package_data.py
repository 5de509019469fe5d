"""The package root: its docstring, version, and the fonts and icon in its own data folder."""
import importlib.util
import os
import re
import subprocess
import sys

import pytest

import quiltra

FILES = [("FONTS_DIR", "WenQuanWeiMiHei.ttf"), ("FONTS_DIR", "materialdesignicons-webfont.ttf"),
         ("ASSETS_DIR", "logo.png")]


def _env(**extra):
    env = dict(os.environ, **extra)
    if os.environ.get("QUILTRA_PYDIR"):
        env["PYTHONPATH"] = os.path.abspath(os.environ["QUILTRA_PYDIR"])
    env.pop("QUILTRA_DEPS_DIR", None)
    return env


def test_root_module_documents_itself():
    assert quiltra.__version__ == "0.1.0"
    table = os.path.join(os.path.dirname(__file__), "..", "..", "src", "quiltra", "modules.def")
    with open(table, encoding="utf-8") as f:
        names = re.findall(r'^QUILTRA_MODULE\(\w+, "([\w.]+)"\)', f.read(), re.M)
    listed = [n for n in names if "._" not in n]
    assert listed and all(f"    {n}" in quiltra.__doc__ for n in listed)
    assert importlib.util.find_spec("kitroot") is None


@pytest.mark.parametrize("const,name", FILES)
def test_data_files_are_real_files_beside_the_bundle(const, name):
    folder = getattr(quiltra, const)
    path = os.path.join(folder, name)
    assert os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) > 100
    bundle_dir = os.path.dirname(os.path.realpath(quiltra.__file__))
    assert os.path.realpath(folder).startswith(bundle_dir + os.sep)


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")
def test_a_fresh_home_still_gets_the_fonts_and_the_icon(tmp_path):
    # Any warning (a font file not found, for one) fails the child.
    code = """
import sys
import imgui
from quiltra.app import App, AppConfig
app = App(config=AppConfig(settings_path=sys.argv[1], width=200, height=150, vsync=False))
app.create_window()
fonts = imgui.GetIO().Fonts
print(fonts.Fonts[0].FontSize, fonts.TexHeight)
app.shutdown()
"""
    home = tmp_path / "home"
    home.mkdir()
    r = subprocess.run([sys.executable, "-W", "error", "-c", code, str(tmp_path / "settings.json")],
                       capture_output=True, text=True, env=_env(HOME=str(home)), timeout=120)
    assert r.returncode == 0, r.stderr
    size, tex_height = r.stdout.split()
    # The built-in font is 13 px and fits a small atlas; the CJK range at 18 px needs a tall one.
    assert float(size) == 18.0 and int(tex_height) >= 1024
    assert list(home.iterdir()) == []

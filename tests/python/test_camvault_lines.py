"""Every line camvault can print is named in its README: the forms of its error and progress lines
are read from the library's own source, each printf conversion standing for any word (or none), and each
must stand quoted in the README's camvault sections."""
import os
import re

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SOURCES = os.path.join(ROOT, "src", "camvault")
HEADS = ("## Using camvault", "## What camvault cannot do here")

CALL = re.compile(r'\bcv_(err|dbg)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
CONVERSION = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z)?[diouxXscp]")


def _forms():
    """(file, kind, format) of every message the library prints, its string literals joined."""
    forms = []
    for name in sorted(os.listdir(SOURCES)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(SOURCES, name), encoding="utf-8") as f:
            text = f.read()
        for m in CALL.finditer(text):
            fmt = "".join(LITERAL.findall(m.group(2)))
            forms.append((name, m.group(1), fmt.replace("\\n", "").replace('\\"', '"')))
    return forms


def _readme_camvault():
    """The README's camvault sections as one line, whitespace runs as single spaces."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    parts = []
    for head in HEADS:
        start = text.index(head)
        end = text.find("\n## ", start + len(head))
        parts.append(text[start:end if end >= 0 else len(text)])
    return re.sub(r"\s+", " ", " ".join(parts).replace("`", ""))


def _pattern(fmt):
    pieces = CONVERSION.split(fmt)
    body = r"\S*".join(re.escape(p) for p in pieces)
    return re.compile(r'"(?:\[camvault(?: ERR)?\] )?' + body + '"')


FORMS = _forms()


def test_the_source_prints_through_the_two_helpers_only():
    # Anything printed another way would escape the guard below.
    for name in sorted(os.listdir(SOURCES)):
        if name.endswith(".cpp") and name != "utils.cpp":
            with open(os.path.join(SOURCES, name), encoding="utf-8") as f:
                text = f.read()
            assert not re.search(r"\b(f?printf|fputs|puts|perror|std::cerr)\b", text), name
    assert ("isp_api.cpp", "err", "resolve_serial: no device found for serial='%s'") in FORMS
    assert ("utils.cpp", "err", "%s: previous content not written back at %s") in FORMS


@pytest.mark.parametrize("name,kind,fmt", FORMS, ids=[f"{n}:{f[:40]}" for n, _, f in FORMS])
def test_every_line_is_named_in_the_readme(name, kind, fmt):
    assert _pattern(fmt).search(_readme_camvault()), (
        f'{name}: the {"error" if kind == "err" else "progress"} line "{fmt}" is not named in the README')

import os
import sys

# Tests run against a build tree when QUILTRA_PYDIR names its python/ folder (scripts/test.sh
# sets it); otherwise against the installed package.
_pydir = os.environ.get("QUILTRA_PYDIR")
if _pydir:
    sys.path.insert(0, os.path.abspath(_pydir))

import quiltra._version as version


def test_version_text():
    assert version.__version__ == "0.1.0"

import quilfen


def test_version_and_all():
    assert quilfen.__version__ == "0.1.0-alpha.19"
    assert quilfen.__all__[0] == "__version__"

import korvel


def test_version():
    assert korvel.__version__ == "2.0.6"
    assert korvel._lib.__version__ == "2.0.6"

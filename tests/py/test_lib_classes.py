import inspect
import subprocess
import sys

import pytest

import korvel
from korvel import _lib


def test_module_attributes_in_order():
    assert _lib.__all__ == ["Client", "QueryResult", "__version__"]
    assert _lib.__version__ == "2.0.6"
    assert korvel.QueryResult is _lib.QueryResult
    assert "korvel.<name>" in _lib.__doc__


def test_query_result_class_names_and_doc():
    qr = _lib.QueryResult
    assert (qr.__module__, qr.__name__, qr.__qualname__) == ("korvel", "QueryResult", "QueryResult")
    assert qr.__doc__.startswith("The result of a Cypher query")
    assert qr.__text_signature__ is None
    assert qr.first.__doc__ == "First row as `dict[str, Any]` or `None` if the result is empty."
    for name in ("rows", "first", "to_arrow", "to_pandas", "to_polars"):
        assert str(inspect.signature(getattr(qr, name))) == "(self, /)"
    assert type(qr.__dict__["columns"]).__name__ == "getset_descriptor"
    assert qr.columns.__doc__ == "The column names in projection order."


def test_query_result_cannot_be_constructed():
    with pytest.raises(TypeError, match="^No constructor defined for QueryResult$"):
        _lib.QueryResult()


def test_query_result_is_final():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (_lib.QueryResult,), {})


def test_method_through_the_class_refuses_another_receiver():
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        _lib.QueryResult.rows(1)


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=False)


def test_second_initialisation_raises_import_error():
    r = _run(
        "import importlib, sys, korvel\n"
        "del sys.modules['korvel._lib']\n"
        "try:\n"
        "    importlib.import_module('korvel._lib')\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
    )
    assert r.stdout.strip() == (
        "ImportError: korvel._lib may only be initialised once per interpreter process"
    ), r.stderr


def test_import_starts_no_thread():
    r = _run(
        "import os, pyarrow\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import korvel._lib\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    )
    before, after = r.stdout.split()
    assert before == after, r.stderr

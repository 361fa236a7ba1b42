import os
import subprocess
import sys
import textwrap

import pytest

import korvel


def test_version():
    assert korvel.__version__ == "2.0.6"
    assert korvel._lib.__version__ == "2.0.6"


def test_package_exports_every_public_name_of_the_module():
    # The package names its exports one by one for type checkers: a name the
    # module gains must be added there too.
    assert korvel.__all__ == korvel._lib.__all__
    for name in korvel.__all__:
        assert getattr(korvel, name) is getattr(korvel._lib, name)


# --- import order ---------------------------------------------------------
# korvel imported first, in a fresh interpreter, then libraries that load the
# system's OpenSSL or pyarrow's Parquet; each one is used, not just imported.
_USES = {
    "hashlib": """
        import hashlib
        assert hashlib.sha256(b"x").hexdigest().startswith("2d711642b726b044")
        assert len(hashlib.pbkdf2_hmac("sha256", b"pw", b"salt", 1000)) == 32
    """,
    "ssl": """
        import ssl
        ctx = ssl.create_default_context()
        assert ctx.verify_mode == ssl.CERT_REQUIRED
    """,
    "uuid5": """
        import uuid
        assert str(uuid.uuid5(uuid.NAMESPACE_DNS, "python.org")) == "886313e1-3b8a-5372-9b90-0c9aee199e5d"
    """,
    "pandas": """
        import pandas as pd
        df = pd.DataFrame({"a": [1, 2, 3]})
        assert int(df["a"].sum()) == 6
        assert len(pd.util.hash_pandas_object(df)) == 3
    """,
    "polars": """
        import polars as pl
        assert pl.DataFrame({"a": [1, 2, 3]}).select(pl.col("a").sum()).item() == 6
    """,
    "pyarrow.parquet": """
        import io
        import pyarrow as pa
        import pyarrow.parquet as pq
        buf = io.BytesIO()
        pq.write_table(pa.table({"a": [1, 2, 3]}), buf)
        assert pq.read_table(io.BytesIO(buf.getvalue()))["a"].to_pylist() == [1, 2, 3]
    """,
}

_KORVEL_FIRST = """
    import sys
    assert "_hashlib" not in sys.modules and "_ssl" not in sys.modules
    import korvel
"""

_KORVEL_WORKS = """
    import tempfile, uuid
    with tempfile.TemporaryDirectory() as root:
        client = korvel.Client(f"file://{root}?ns=t")
        client.upsert_node("Person", str(uuid.uuid4()), {"name": "A"})
        assert client.commit() is not None
"""


def _run_fresh(code):
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr[-2000:]}"


@pytest.mark.parametrize("name", list(_USES))
def test_korvel_first_then(name):
    _run_fresh(textwrap.dedent(_KORVEL_FIRST) + textwrap.dedent(_USES[name])
               + textwrap.dedent(_KORVEL_WORKS))


def test_korvel_first_then_everything():
    _run_fresh(textwrap.dedent(_KORVEL_FIRST)
               + "".join(textwrap.dedent(use) for use in _USES.values())
               + textwrap.dedent(_KORVEL_WORKS))


def test_korvel_last():
    _run_fresh("".join(textwrap.dedent(use) for use in _USES.values())
               + "import korvel\n" + textwrap.dedent(_KORVEL_WORKS))

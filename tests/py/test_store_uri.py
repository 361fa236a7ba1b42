"""Store URIs as a user writes them: which file:// forms open which directory,
and that user info never shows in an error or in store_repr(). Each table runs
in a fresh interpreter whose working directory must stay empty."""

import json
import os
import subprocess
import sys
import textwrap

import korvel

SECRET = "S3cretPw"

FILE_FORM = ("file:// needs an absolute path: file:///absolute/path?ns=NAME (or "
             "file://localhost/absolute/path?ns=NAME); no other host and no relative path")

_CLOUD_ENV = ("AWS_", "GOOGLE_", "AZURE_", "STORAGE_EMULATOR_HOST")


def _run(code, cwd, args):
    env = {k: v for k, v in os.environ.items() if not k.startswith(_CLOUD_ENV)}
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), json.dumps(args)], cwd=cwd, env=env,
                          text=True, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


_OPEN_EACH = """
    import json, sys, korvel
    out = []
    for uri in json.loads(sys.argv[1]):
        try:
            c = korvel.Client(uri)
            out.append(["opened", c.store_repr()])
            del c
        except Exception as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
"""


def test_file_uri_forms(tmp_path):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    store = tmp_path / "abs" / "path"
    cases = [
        # (uri, exception or "opened", message or store_repr)
        (f"file://{store}?ns=a", "opened", f"LocalFileObjectStore({store})"),
        (f"file://localhost{store}?ns=a", "opened", f"LocalFileObjectStore({store})"),
        (f"file://LOCALHOST{store}?ns=a", "opened", f"LocalFileObjectStore({store})"),
        ("file://relative?ns=a", "ValueError", f"invalid URI 'file://relative?ns=a': {FILE_FORM}"),
        ("file://./data?ns=a", "ValueError", f"invalid URI 'file://./data?ns=a': {FILE_FORM}"),
        ("file://localhost?ns=a", "ValueError", f"invalid URI 'file://localhost?ns=a': {FILE_FORM}"),
        (f"file://host{store}?ns=a", "ValueError", f"invalid URI 'file://host{store}?ns=a': {FILE_FORM}"),
        (f"file://u:{SECRET}@{store}?ns=a", "ValueError", f"invalid URI 'file://***@{store}?ns=a': {FILE_FORM}"),
        (f"file://u:{SECRET}@localhost{store}?ns=a", "ValueError",
         f"invalid URI 'file://***@localhost{store}?ns=a': {FILE_FORM}"),
        ("file://", "ValueError",
         "invalid URI 'file://': file:// requires a directory path (e.g. file:///var/lib/korvel?ns=acme)"),
        ("file://?ns=a", "ValueError", "invalid URI 'file://?ns=a': file:// path is empty"),
    ]
    got = _run(_OPEN_EACH, cwd, [u for u, _, _ in cases])
    for (uri, kind, text), (got_kind, got_text) in zip(cases, got):
        assert (got_kind, got_text) == (kind, text), uri
    # A refused URI created nothing, under the working directory or beside it.
    assert os.listdir(cwd) == []
    assert sorted(os.listdir(tmp_path)) == ["abs", "cwd"]


def test_file_and_localhost_forms_are_one_store(tmp_path):
    store = tmp_path / "s"
    got = _run("""
        import json, sys, korvel
        plain, local = json.loads(sys.argv[1])
        a = "00000000-0000-0000-0000-00000000000a"
        c = korvel.Client(plain)
        c.upsert_node("P", a, {"x": 1})
        c.commit()
        del c
        print(json.dumps(korvel.Client(local).lookup_node("P", a)["properties"]))
    """, tmp_path, [f"file://{store}?ns=a", f"file://localhost{store}?ns=a"])
    assert got == {"x": 1}


def test_user_info_never_shows(tmp_path):
    # Every scheme, in errors and in store_repr(); without cloud credentials
    # the cloud stores refuse to open before any request.
    store = tmp_path / "st"
    uris = [
        f"memory://u:{SECRET}@x",
        f"memory://{SECRET}@x",
        f"memory://u:{SECRET}%40x",
        f"file://u:{SECRET}@{store}?ns=a",
        f"file://u:{SECRET}@localhost{store}?ns=a",
        f"file://u:{SECRET}@relative?ns=a",
        f"file://{store}?ns=u:{SECRET}@x",
        f"file://{store}",
        f"s3://u:{SECRET}@bucket",
        f"s3://u:{SECRET}@bucket?ns=a",
        f"s3://u:{SECRET}@?ns=a",
        f"gs://u:{SECRET}@bucket?ns=Bad",
        f"gs://u:{SECRET}@bucket?ns=a",
        f"az://u:{SECRET}@acct?ns=a",
        f"az://u:{SECRET}@acct/ctr?ns=a",
        f"az://acct/ctr?ns=a&sig={SECRET}",
        f"s3://b?ns=a&endpoint=http://u:{SECRET}@127.0.0.1:1&allow_http=1",
        f"ftp://u:{SECRET}@host",
        f"memory://acme",
        f"file://{store}?ns=acme",
        f"file://localhost{store}?ns=acme",
    ]
    got = _run(_OPEN_EACH, tmp_path, uris)
    for uri, (kind, text) in zip(uris, got):
        assert SECRET not in text, (uri, kind, text)
        assert kind in ("opened", "ValueError", "RuntimeError"), (uri, kind, text)
        assert (kind == "opened") == (SECRET not in uri and uri.endswith("acme")), (uri, kind, text)
    shown = dict(zip(uris, got))
    assert shown[f"memory://u:{SECRET}@x"] == [
        "ValueError", "bad namespace '***@x': invalid identifier: namespace '***@x' must start with [a-z0-9]"]
    assert shown[f"s3://u:{SECRET}@bucket"] == [
        "ValueError", "URI 's3://***@bucket' is missing required parameter: ns"]
    assert shown[f"file://{store}?ns=acme"] == ["opened", f"LocalFileObjectStore({store})"]

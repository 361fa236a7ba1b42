"""The README's Python examples run as written, in order, in one fresh
interpreter; only their /data/ paths move into a temporary directory."""

import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python"


def python_blocks(text: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_readme_examples_run_in_order(tmp_path):
    blocks = python_blocks(README.read_text())
    assert blocks, "the README has no Python example"
    data = tmp_path / "data"
    data.mkdir()
    script = "\n".join(blocks).replace("/data/", f"{data}/")
    (tmp_path / "readme_examples.py").write_text(script)
    env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    run = subprocess.run([sys.executable, "readme_examples.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"stdout:\n{run.stdout}\nstderr:\n{run.stderr}"
    assert "Traceback" not in run.stderr

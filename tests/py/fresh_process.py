"""A script run in a fresh interpreter with this process's import path: what
crashes only at exit, or depends on a process's first state, shows there."""
import os
import subprocess
import sys


def run_script(script, *args, timeout=300, **env):
    """The last line the script printed; it must exit cleanly."""
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    done = subprocess.run([sys.executable, "-c", script, *args], env=full, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]

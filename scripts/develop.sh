#!/usr/bin/env bash
# Makes the source tree's package (python/korvel, with the module the build
# copies there) importable from .venv without PYTHONPATH, as an editable
# install would. A .venv shared with other clones (a symlink) is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -L .venv ]; then
  echo "develop: .venv is shared with other clones; run scripts with PYTHONPATH=$PWD/python" >&2
  exit 0
fi
site="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')"
echo "$PWD/python" > "$site/korvel-dev.pth"

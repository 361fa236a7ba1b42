#!/usr/bin/env bash
# Installs the wheel of DIST_DIR into a new virtual environment VENV, runs the
# demo there, and checks the installed module: every library resolves, none
# from this source tree or a build directory, RUNPATH entries $ORIGIN-relative.
#   usage: scripts/check-wheel.sh DIST_DIR VENV
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dist=$1 venv=$2
rm -rf "$venv"
"$root/.venv/bin/python" -m venv "$venv"
venv="$(cd "$venv" && pwd)"
"$venv/bin/pip" install -q --disable-pip-version-check "$dist"/korvel-*.whl pandas polars pytest

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"  # away from the source tree, so only the installed package imports
"$venv/bin/python" -c 'import korvel, sys; assert korvel.__file__.startswith(sys.prefix), korvel.__file__'
# Type checkers read the package's marker and the module's stubs.
"$venv/bin/python" -c 'import os, korvel; d = os.path.dirname(korvel.__file__)
missing = [f for f in ("py.typed", "_lib.pyi") if not os.path.isfile(os.path.join(d, f))]
assert not missing, f"the wheel lacks {missing}"'
"$venv/bin/python" "$root/examples/demo.py"
# The import-order tests again, against the wheel's own copies of libcurl and OpenSSL.
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/py/test_import.py"

mod="$("$venv/bin/python" -c 'import korvel._lib as m; print(m.__file__)')"
echo "== ldd $mod"
ldd "$mod" | tee "$work/ldd.txt"
fail=0
if grep -q "not found" "$work/ldd.txt"; then echo "check-wheel: unresolved libraries" >&2; fail=1; fi
# Libraries come from the new environment or the system, never from the
# source tree, a build directory or pip's temporary build environment.
if awk '/=>/ {print $3}' "$work/ldd.txt" | grep -v "^$venv/" | grep -q -e "^$root/" -e "/build" -e "pip-"; then
  echo "check-wheel: a library resolves from a source or build directory" >&2; fail=1
fi
pyarrow_dir="$("$venv/bin/python" -c 'import os, pyarrow; print(os.path.dirname(os.path.realpath(pyarrow.__file__)))')"
for lib in libarrow libparquet; do
  path="$(awk -v l="$lib" '$1 ~ "^" l "\\.so" {print $3}' "$work/ldd.txt")"
  [ -n "$path" ] && [ "$(dirname "$(realpath "$path")")" = "$pyarrow_dir" ] ||
    { echo "check-wheel: $lib does not come from the installed pyarrow ($path)" >&2; fail=1; }
done
readelf -d "$mod" | grep -E 'R(UN)?PATH' | tee "$work/runpath.txt"
for entry in $(sed -E 's/.*\[(.*)\]/\1/' "$work/runpath.txt" | tr ':' ' '); do
  case "$entry" in
    '$ORIGIN'*) ;;
    *) echo "check-wheel: RUNPATH entry $entry is not relative to \$ORIGIN" >&2; fail=1 ;;
  esac
done
[ $fail -eq 0 ] && echo "check-wheel: ok"
exit $fail

#!/usr/bin/env bash
# Runs a command with the storage emulators that are installed listening on
# free 127.0.0.1 ports: moto (S3), gcp-storage-emulator (GCS) and Azurite
# (Azure Blob). Each started emulator exports its endpoint
# (KORVEL_TEST_S3_ENDPOINT, KORVEL_TEST_GCS_ENDPOINT, KORVEL_TEST_AZURE_ENDPOINT);
# tests skip the backends whose variable is missing. The emulators are
# stopped when the command ends, whatever its outcome.
#   usage: scripts/with-emulators.sh COMMAND [ARG...]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
PY="$root/.venv/bin/python"
AZURITE="$root/.tools/node_modules/.bin/azurite-blob"

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to 20 s for 127.0.0.1:$1 to accept connections while $2 lives.
wait_port() {
  for _ in $(seq 1 200); do
    kill -0 "$2" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

started() {  # name, port, pid, variable
  if wait_port "$2" "$3"; then
    export "$4=http://127.0.0.1:$2"
    echo "with-emulators: $1 on 127.0.0.1:$2" >&2
  else
    echo "with-emulators: $1 did not start (log: $(tail -n 3 "$work/$1.log" 2>/dev/null | tr '\n' ' '))" >&2
  fi
}

# S3: moto, single-threaded, so that its conditional writes (a check and a
# write in two steps) cannot interleave.
if [ -x "$PY" ] && "$PY" -c 'import moto.server, flask' 2>/dev/null; then
  port="$(free_port)"
  MOTO_PORT="$port" "$PY" -c '
import sys
from werkzeug.serving import run_simple
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, MotoRequestHandler, create_backend_app
app = DomainDispatcherApplication(create_backend_app)
run_simple("127.0.0.1", int(sys.argv[1]), app, threaded=False, request_handler=MotoRequestHandler)
' "$port" >"$work/moto.log" 2>&1 &
  pids+=($!)
  started moto "$port" "$!" KORVEL_TEST_S3_ENDPOINT
else
  echo "with-emulators: moto not installed, S3 tests will skip" >&2
fi

# GCS: gcp-storage-emulator, in memory.
if [ -x "$PY" ] && "$PY" -c 'import gcp_storage_emulator' 2>/dev/null; then
  port="$(free_port)"
  "$PY" -m gcp_storage_emulator start --host 127.0.0.1 --port "$port" --in-memory --quiet >"$work/gcs.log" 2>&1 &
  pids+=($!)
  started gcp-storage-emulator "$port" "$!" KORVEL_TEST_GCS_ENDPOINT
else
  echo "with-emulators: gcp-storage-emulator not installed, GCS tests will skip" >&2
fi

# Azure: Azurite's blob service, in memory.
if [ -x "$AZURITE" ] && command -v node >/dev/null 2>&1; then
  port="$(free_port)"
  (cd "$work" && exec "$AZURITE" --blobHost 127.0.0.1 --blobPort "$port" --inMemoryPersistence --silent \
    --skipApiVersionCheck) >"$work/azurite.log" 2>&1 &
  pids+=($!)
  started azurite "$port" "$!" KORVEL_TEST_AZURE_ENDPOINT
else
  echo "with-emulators: Azurite not installed, Azure tests will skip" >&2
fi

"$@"

"""Rooms of src/korvel/storage stack from objstore/ and cache/ at the bottom
to read/, session/, flush/ and compact/ at the top, with ann/ below storage:
an include may only point down."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "korvel"
INCLUDE = re.compile(r'^\s*#\s*include\s+"korvel/([^"]+)"', re.M)
UPPER = ("storage/read/", "storage/session/", "storage/flush/", "storage/compact/")

# (room, headers it must not include)
RULES = [
    ("storage/sst", UPPER),
    ("storage/wal", UPPER + ("storage/memtable/",)),
    ("storage/memtable", UPPER),
    ("storage/cache", UPPER + ("storage/sst/",)),
    ("storage/manifest", UPPER),
    ("storage/flush", ("storage/compact/",)),
    ("ann", ("storage/",)),
]


@pytest.mark.parametrize("room,forbidden", RULES, ids=[r for r, _ in RULES])
def test_includes_point_down(room, forbidden):
    upward = []
    for path in sorted((SRC / room).rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target.startswith(forbidden):
                upward.append(f"{path.relative_to(SRC)} includes korvel/{target}")
    assert not upward, "\n".join(upward)

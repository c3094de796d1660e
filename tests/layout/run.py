#!/usr/bin/env python3
"""The sub-folders of src/server depend on each other one way only.

Each #include "server/<folder>/..." in a file of another folder is an arrow between the two
folders. The arrows must form no loop: a folder that reaches one which reaches it back could no
longer be read, changed or tested without the other. Unit tests count like the code beside them.
Also fails on a source file left directly in src/server, outside every folder.

Prints the arrows (with how many includes make each) and exits non-zero on a loop.
Run as: run.py [source root], by default the checkout this script is in.
"""

import re
import sys
from collections import defaultdict
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"server/([^/"]+)/[^"]+"', re.MULTILINE)


def arrows(server: Path) -> tuple[dict[str, dict[str, int]], list[str]]:
    edges: dict[str, dict[str, int]] = defaultdict(lambda: defaultdict(int))
    loose = []
    for path in sorted(server.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(server)
        if len(rel.parts) < 2:
            loose.append(str(rel))
            continue
        folder = rel.parts[0]
        edges[folder]  # a folder that includes nothing is still a node
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target != folder:
                edges[folder][target] += 1
    return edges, loose


def find_loop(edges: dict[str, dict[str, int]]) -> list[str] | None:
    """A loop of folders, first to last and back to the first, or None."""
    state: dict[str, int] = {}  # 1 on the current path, 2 done
    path: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        path.append(node)
        for nxt in sorted(edges.get(node, {})):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    edges, loose = arrows(root / "src" / "server")
    for folder in sorted(edges):
        targets = ", ".join(f"{t} ({n})" for t, n in sorted(edges[folder].items()))
        print(f"{folder} -> {targets or '(nothing)'}")
    failed = False
    for name in loose:
        print(f"FAIL: src/server/{name} belongs in a sub-folder")
        failed = True
    loop = find_loop(edges)
    if loop:
        print("FAIL: folders include each other: " + " -> ".join(loop))
        failed = True
    if not failed:
        print("OK: every arrow runs one way")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

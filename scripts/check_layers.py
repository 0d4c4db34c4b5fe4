#!/usr/bin/env python3
"""Fails when an include in src/ or tools/ runs upward or across the layers.

Each folder of src/ is one layer; a file may include its own folder and the
layers below it, never one above it, and a function module never includes
another function module. The data checker (src/check) stands on the data
layer, and only the tool includes it. The order is the one ARCHITECTURE.md
describes. Quoted includes and angle-bracket includes of the project's own
headers (<engine/...>, <tools/...>, <src/...>) are checked alike; other
angle-bracket includes are the system's and the libraries'.
"""
import pathlib
import re
import sys

# Layers from the bottom up; the folders of one rank may not include each other.
RANKS = [["engine"], ["console"], ["program"], ["data"], ["forms"],
         ["masters", "orders", "reports"], ["shell"]]
RANK = {folder: i for i, rank in enumerate(RANKS) for folder in rank}
# The data checker stands beside the ranks, on the data layer and below:
# only the companion tool includes it.
CHECK_MAY_INCLUDE = {"engine", "console", "program", "data", "check"}
# The companion tool stands on the checker, the data layer and the engine only.
TOOL_MAY_INCLUDE = {"engine", "program", "console", "data", "check", "tools"}

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def included_folder(line, project):
    """The project folder an include line reaches into, or None.

    A path that starts with src/ reaches the layer after it; an angle-bracket
    path counts only when its first folder is one of `project`.
    """
    m = INCLUDE.match(line)
    if not m:
        return None
    quoted = m.group(1) is not None
    parts = (m.group(1) if quoted else m.group(2)).strip().split("/")
    if len(parts) > 1 and parts[0] == "src":
        parts = parts[1:]
    if len(parts) < 2:
        return None  # a header of the same folder, or of the system
    if not quoted and parts[0] not in project:
        return None
    return parts[0]


def allowed(layer, target):
    if layer == "tools":
        return target in TOOL_MAY_INCLUDE
    if layer == "check":
        return target in CHECK_MAY_INCLUDE
    if target == layer:
        return True
    if target not in RANK:
        return False
    return RANK[target] < RANK[layer]


def main():
    top = pathlib.Path(__file__).resolve().parent.parent
    breaches = []
    project = {d.name for d in (top / "src").iterdir() if d.is_dir()} | {"tools"}
    for root in ("src", "tools"):
        for path in sorted((top / root).rglob("*")):
            if path.suffix not in (".h", ".cc"):
                continue
            rel = path.relative_to(top)
            layer = rel.parts[1] if root == "src" else "tools"
            if root == "src" and layer not in RANK and layer != "check":
                breaches.append(f"{rel}: folder src/{layer} is not a layer (add it to {__file__})")
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                target = included_folder(line, project)
                if target is not None and not allowed(layer, target):
                    breaches.append(f"{rel}:{number}: {layer} may not include {target}/")
    for b in breaches:
        print(b)
    if breaches:
        print(f"layer check: {len(breaches)} include(s) against the layers")
        return 1
    print("layer check: every include runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())

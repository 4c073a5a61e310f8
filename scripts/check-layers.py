#!/usr/bin/env python3
"""Checks the includes of every file under core/src and core/include against
the module table of core/README.md: a module includes its own headers and
those of the modules its row lists, and those rows come before its own.
Public headers include public headers only; internal ones are included by
their path from core/src. Each fault is printed as file:line.
Usage: scripts/check-layers.py [root]   (default: the repository holding this script)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
NAME = re.compile(r"`([^`]+)`")
SOURCES = (".cpp", ".h", ".inc")


def read_table(readme):
    """The rows of the module table, in order: (line, module, allowed, public headers)."""
    rows = []
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    in_table = False
    for number, line in enumerate(lines, 1):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not in_table:
            in_table = len(cells) == 3 and cells[0] == "Module"
            continue
        if not line.startswith("|"):
            break
        if set(cells[0]) <= {"-"}:
            continue
        names = [NAME.findall(c) for c in cells]
        if len(cells) != 3 or len(names[0]) != 1:
            sys.exit(f"{readme}:{number}: not a row of the module table: {line}")
        rows.append((number, names[0][0], names[1], names[2]))
    if not rows:
        sys.exit(f"{readme}: no module table (a '| Module | May include | Public headers |' header)")
    return rows


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "core", "src")
    include = os.path.join(root, "core", "include")
    readme = os.path.join(root, "core", "README.md")
    rel = lambda p: os.path.relpath(p, root)
    faults = []

    allowed = {}
    public = {}
    for number, module, may, headers in read_table(readme):
        for other in may:
            if other not in allowed:
                faults.append(f"{rel(readme)}:{number}: {module} may include {other}, which is not above it")
        allowed[module] = set(may) | {module}
        for h in headers:
            public[h] = module

    def module_of(path):
        if path.startswith(include + os.sep):
            return public.get(os.path.relpath(path, include).replace(os.sep, "/"))
        parts = os.path.relpath(path, src).split(os.sep)
        return parts[0] if len(parts) > 1 and parts[0] in allowed else None

    files = []
    for top in (src, include):
        for folder, _, names in os.walk(top):
            files += [os.path.join(folder, n) for n in sorted(names) if n.endswith(SOURCES)]
    for path in sorted(files):
        module = module_of(path)
        if module is None:
            where = "public header missing from" if path.startswith(include) else "file outside the modules of"
            faults.append(f"{rel(path)}:1: {where} the table in {rel(readme)}")
            continue
        is_public = path.startswith(include + os.sep)
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                if os.path.isfile(os.path.join(include, name)):
                    target = public.get(name)
                    if target is None:
                        faults.append(f"{rel(path)}:{number}: {name} is a public header missing from the table")
                        continue
                elif os.path.isfile(os.path.join(src, name)) and name.split("/")[0] in allowed:
                    if is_public:
                        faults.append(f"{rel(path)}:{number}: a public header includes the internal {name}")
                        continue
                    target = name.split("/")[0]
                else:
                    faults.append(f"{rel(path)}:{number}: {name} is neither public nor a path from core/src")
                    continue
                if target not in allowed[module]:
                    faults.append(f"{rel(path)}:{number}: {module} may not include {target} ({name})")

    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} fault(s) against the rule of core/README.md", file=sys.stderr)
        return 1
    print(f"check-layers: {len(files)} files follow the rule of core/README.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())

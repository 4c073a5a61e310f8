#!/usr/bin/env python3
"""Checks the includes of every file under core/src and core/include against
the module table of core/README.md: a module includes its own headers and
those of the modules its row lists, and those rows come before its own.
Public headers include public headers only; internal ones are included by
their path from core/src. Quoted and angle-bracket includes are read alike,
each path normalised first ("fs/../extract/x.h" is extract's); one that
climbs out of the include folders is a fault. An angle-bracket include that names no
file of the engine is a system header.
The C++ files of bench/ and tools/ include public headers, their own folder's
and system headers; any other header of the repository they include must be
listed for them in the second table of core/README.md, and every header
listed there must still be included.
Each fault is printed as file:line.
Usage: scripts/check-layers.py [root]   (default: the repository holding this script)
       scripts/check-layers.py --self-test   (plants faults in a small tree and expects each one)
"""
import os
import posixpath
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
NAME = re.compile(r"`([^`]+)`")
SOURCES = (".cpp", ".h", ".inc")
MODULES = ("Module", "May include", "Public headers")
OUTSIDE = ("File", "Also includes")
# The folders outside the engine whose files are checked against the second
# table, and the include folders their targets are given, in the order the
# compiler searches them.
OUTSIDE_FOLDERS = ("bench", "tools")
INCLUDE_FOLDERS = ("core/include", "core/src", "gui/src", "tests/core/support", "tests/core", "tests/gui/support")


def read_table(readme, header):
    """The rows of the table whose header is `header`, in order: (line, names of each cell)."""
    rows = []
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    in_table = False
    for number, line in enumerate(lines, 1):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not in_table:
            in_table = tuple(cells) == header
            continue
        if not line.startswith("|"):
            break
        if set(cells[0]) <= {"-"}:
            continue
        names = [NAME.findall(c) for c in cells]
        if len(cells) != len(header) or len(names[0]) != 1:
            sys.exit(f"{readme}:{number}: not a row of the table: {line}")
        rows.append((number, names))
    if not rows:
        sys.exit(f"{readme}: no table with the header '| {' | '.join(header)} |'")
    return rows


def includes(path):
    """(line, normalised name, quoted, fault) for each include of a file; fault is
    set when the name climbs out of the folder it is looked up in."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            written = m.group(1) if m.group(1) is not None else m.group(2)
            name = posixpath.normpath(written.replace("\\", "/"))
            fault = None
            if name.startswith("/") or name == ".." or name.startswith("../"):
                fault = f"{written} climbs out of the include folders"
            yield number, name, m.group(1) is not None, fault


def source_files(top):
    files = []
    for folder, _, names in os.walk(top):
        files += [os.path.join(folder, n) for n in sorted(names) if n.endswith(SOURCES)]
    return files


def check_engine(root, readme, rel, faults):
    src = os.path.join(root, "core", "src")
    include = os.path.join(root, "core", "include")
    allowed = {}
    public = {}
    for number, (module, may, headers) in read_table(readme, MODULES):
        module = module[0]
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

    files = source_files(src) + source_files(include)
    for path in sorted(files):
        module = module_of(path)
        if module is None:
            where = "public header missing from" if path.startswith(include) else "file outside the modules of"
            faults.append(f"{rel(path)}:1: {where} the table in {rel(readme)}")
            continue
        is_public = path.startswith(include + os.sep)
        for number, name, quoted, fault in includes(path):
            if fault:
                faults.append(f"{rel(path)}:{number}: {fault}")
                continue
            if os.path.isfile(os.path.join(include, name)):
                target = public.get(name)
                if target is None:
                    faults.append(f"{rel(path)}:{number}: {name} is a public header missing from the table")
                    continue
            elif os.path.isfile(os.path.join(src, name)) and "/" in name and name.split("/")[0] in allowed:
                if is_public:
                    faults.append(f"{rel(path)}:{number}: a public header includes the internal {name}")
                    continue
                target = name.split("/")[0]
            elif quoted or os.path.isfile(os.path.join(src, name)):
                faults.append(f"{rel(path)}:{number}: {name} is neither public nor a path from core/src")
                continue
            else:
                continue  # a system header
            if target not in allowed[module]:
                faults.append(f"{rel(path)}:{number}: {module} may not include {target} ({name})")
    return len(files)


def check_outside(root, readme, rel, faults):
    files = []
    for top in OUTSIDE_FOLDERS:
        files += [p for p in source_files(os.path.join(root, top)) if not p.endswith(".inc")]
    checked = {rel(p).replace(os.sep, "/") for p in files}
    listed = {}
    for number, (file, headers) in read_table(readme, OUTSIDE):
        file = file[0]
        if file not in checked:
            faults.append(f"{rel(readme)}:{number}: {file} is no C++ file of {' or '.join(OUTSIDE_FOLDERS)}")
        listed[file] = (number, set(headers))

    for path in sorted(files):
        name_of = rel(path).replace(os.sep, "/")
        number_of, allowed = listed.get(name_of, (None, set()))
        used = set()
        own = posixpath.dirname(name_of)
        for number, name, quoted, fault in includes(path):
            if fault:
                faults.append(f"{rel(path)}:{number}: {fault}")
                continue
            folders = ((own,) if quoted else ()) + INCLUDE_FOLDERS
            found = next((posixpath.join(f, name) for f in folders if os.path.isfile(os.path.join(root, f, name))), None)
            if found is None:
                if quoted:
                    faults.append(f"{rel(path)}:{number}: {name} is no header of the repository")
                continue  # a system header
            if posixpath.dirname(found) == own or found.startswith("core/include/"):
                continue
            used.add(found)
            if found not in allowed:
                faults.append(f"{rel(path)}:{number}: {found} ({name}) is not listed for {name_of} in {rel(readme)}")
        for stale in sorted(allowed - used):
            faults.append(f"{rel(readme)}:{number_of}: {name_of} no longer includes {stale}")
    return len(files)


def check(root):
    """The faults of the tree at root, and the number of files read."""
    readme = os.path.join(root, "core", "README.md")
    rel = lambda p: os.path.relpath(p, root)
    faults = []
    count = check_engine(root, readme, rel, faults)
    count += check_outside(root, readme, rel, faults)
    return faults, count


# A small tree for --self-test: each planted fault is a line ending in
# "// fault" (or "// fault: TEXT", a text its report must hold), or a row of
# the README's second table naming a file in PLANTED_ROWS; each must be
# reported at its line, and no other line may be.
SELF_TEST_TREE = {
    "core/README.md": """\
| Module | May include | Public headers |
|---|---|---|
| `base` | — | `base.h` |
| `fs` | `base` | `folder.h` |
| `archive` | `base`, `fs` | `archive.h` |
| `extract` | `base`, `fs`, `archive` | `extract.h` |
| `pipeline` | `base`, `fs`, `archive` | `pipeline.h` |

| File | Also includes |
|---|---|
| `bench/inner_bench.cpp` | `core/src/fs/io.h`, `tests/core/support/test_files.h` |
| `tools/gui_tool.cpp` | `gui/src/app.h` |
| `tools/stale_tool.cpp` | `gui/src/palette.h` |
| `tools/gone.cpp` | `gui/src/app.h` |
""",
    "core/include/base.h": "#include <vector>\n",
    "core/include/folder.h": '#include "base.h"\n#include <fs/io.h>  // fault\n',
    "core/include/archive.h": '#include "folder.h"\n#include "extract.h"  // fault\n',
    "core/include/extract.h": '#include "archive.h"\n',
    "core/include/pipeline.h": '#include <archive.h>\n#include "../src/fs/io.h"  // fault\n',
    "core/src/base/base.cpp": '#include "base.h"\n#include "fs/io.h"  // fault\n',
    "core/src/fs/io.h": '#include "base.h"\n#include <openssl/evp.h>\n#include <windows.h>\n',
    "core/src/archive/walk.cpp": """\
#include "archive/../fs/io.h"
#include "fs//io.h"
#include "extract//extraction.h"  // fault
""",
    "core/src/extract/extraction.h": '#include "archive.h"\n#include "fs/io.h"\n',
    "core/src/extract/extraction.cpp": '#include "extract/extraction.h"\n#include "extract.h"\n',
    "core/src/pipeline/decrypt.cpp": """\
#include "pipeline.h"
#include "fs/./io.h"
#include <fs//io.h>
#include <vector>
#include <openssl/evp.h>
#include "fs/../extract/extraction.h"  // fault: pipeline may not include extract
#include "archive/../extract//extraction.h"  // fault: pipeline may not include extract
#include <extract/extraction.h>  // fault: pipeline may not include extract
#include <fs/../extract/./extraction.h>  // fault: pipeline may not include extract
#include "fs\\..\\extract\\extraction.h"  // fault: pipeline may not include extract
#include "extract.h"  // fault: pipeline may not include extract
#include <extract.h>  // fault: pipeline may not include extract
#include "../extract/extraction.h"  // fault: climbs out
#include "fs/../../src/extract/extraction.h"  // fault: climbs out
#include "extraction.h"  // fault
#include "io.h"  // fault
""",
    "core/src/pipeline/misc/deep.cpp": '#include "pipeline/misc/../../fs/io.h"\n#include <../include/extract.h>  // fault\n',
    "gui/src/app.h": "",
    "gui/src/palette.h": "",
    "tests/core/support/test_files.h": "",
    "bench/bench_util.h": "#include <chrono>\n",
    "bench/inner_bench.cpp": """\
#include <vector>
#include "bench_util.h"
#include "pipeline.h"
#include "fs/io.h"
#include "test_files.h"
#include "fs/../extract/extraction.h"  // fault
#include <palette.h>  // fault
""",
    "bench/plain_bench.cpp": '#include "pipeline.h"\n#include <fs/io.h>  // fault\n#include "missing.h"  // fault\n',
    "tools/gui_tool.cpp": '#include <QGuiApplication>\n#include "app.h"\n#include "../core/src/fs/io.h"  // fault\n',
    "tools/stale_tool.cpp": "#include <cstdio>\n",
}
# A header listed that the file no longer includes; a file listed that is gone.
PLANTED_ROWS = ("`tools/stale_tool.cpp`", "`tools/gone.cpp`")


def self_test():
    planted = {}
    for name, text in SELF_TEST_TREE.items():
        for number, line in enumerate(text.splitlines(), 1):
            if "// fault" in line:
                planted[f"{name}:{number}"] = line.partition("// fault")[2].removeprefix(": ")
            elif name == "core/README.md" and line.startswith(tuple("| " + r for r in PLANTED_ROWS)):
                planted[f"{name}:{number}"] = ""
    with tempfile.TemporaryDirectory() as root:
        for name, text in SELF_TEST_TREE.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        faults, _ = check(root)
    where = lambda fault: ":".join(fault.split(":")[:2])
    missed = sorted(p for p, text in planted.items() if not any(where(f) == p and text in f for f in faults))
    extra = [f for f in faults if where(f) not in planted]
    for place in missed:
        print(f"check-layers: self-test: the planted fault at {place} was not reported")
    for fault in extra:
        print(f"check-layers: self-test: reported a fault that was not planted: {fault}")
    if missed or extra:
        return 1
    print(f"check-layers: self-test: the {len(planted)} planted faults are reported, and nothing else")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults, count = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} fault(s) against the rule of core/README.md", file=sys.stderr)
        return 1
    print(f"check-layers: {count} files follow the rule of core/README.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())

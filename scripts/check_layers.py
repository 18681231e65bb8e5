#!/usr/bin/env python3
"""The layer check: every source file includes only headers of its own
library and of the libraries its target links, and a library links only
libraries below it in the layer table of ARCHITECTURE.md.

    scripts/check_layers.py [BUILD_DIR]                 check the tree
    scripts/check_layers.py --self-test [BUILD_DIR]     show that seeded faults are caught
    scripts/check_layers.py --help                      this text

BUILD_DIR is a configured build of the tree (default build/default): its
target_map.txt (written by CMake) says which target compiles which source
and what each target links. The fuzz targets (fuzz/), which only the fuzz
preset builds, sit above every layer: their files may include their own
folder's headers and those of any library of the layer table, never a
test's helpers. One line per offending include: file, line, what it
includes, which layer that is and what the file's library may use. Exit
status 1 when any, 2 for arguments it does not know.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP_DIRS = {".git", "build", "dist"}
FUZZ_DIR = "fuzz"
# The layer of test support, which only test binaries link.
TEST_SUPPORT = "dravo_testing"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class Target:
    def __init__(self, name, kind, folder, sources, links):
        self.name = name
        self.kind = kind
        self.folder = folder
        self.sources = [os.path.normpath(os.path.join(folder, s)) for s in sources]
        self.links = links

    @property
    def is_library(self):
        return self.kind.endswith("_LIBRARY")


def read_layer_table(path):
    """Rows of the table in ARCHITECTURE.md: (layer, folder, library, may use)."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 5 or not cells[0].isdigit():
                continue
            folder = cells[1].strip("`").rstrip("/")
            library = cells[2].strip("`")
            uses = set(re.findall(r"`([A-Za-z0-9_]+)`", cells[4]))
            rows.append((int(cells[0]), folder, library, uses))
    return rows


def read_target_map(path):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            name, kind, folder, sources, links = parts
            folder = "" if folder == "." else folder
            targets[name] = Target(name, kind, folder, [s for s in sources.split(";") if s],
                                   [l for l in links.split(";") if l])
    return targets


def tree_files():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel = os.path.relpath(dirpath, ROOT)
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(filenames):
            if name.endswith((".cc", ".h")):
                yield os.path.normpath(os.path.join(rel, name))


def check(build_dir, seeds=()):
    """The list of problems, one line each; seeds are (file, text) pairs
    whose text is taken as one more line at the end of that file."""
    problems = []
    map_path = os.path.join(build_dir, "target_map.txt")
    if not os.path.exists(map_path):
        return [f"{map_path}: missing: configure the build first (cmake --preset default)"]
    targets = read_target_map(map_path)
    table = read_layer_table(os.path.join(ROOT, "ARCHITECTURE.md"))
    ours = set(targets)

    layer_of = {}      # library -> layer number
    folder_lib = {}    # folder -> library
    for layer, folder, library, uses in table:
        layer_of[library] = layer
        folder_lib[folder] = library

    # The table and the build must say the same.
    libraries = {n: t for n, t in targets.items() if t.is_library}
    for name, t in sorted(libraries.items()):
        dirs = {os.path.dirname(s) for s in t.sources}
        if len(dirs) != 1:
            problems.append(f"{name}: sources in several folders ({', '.join(sorted(dirs))}); "
                            "a library keeps its sources in its own folder")
            continue
        folder = dirs.pop()
        if folder.split(os.sep)[0] == FUZZ_DIR:
            continue  # the fuzz targets' own support, above every layer
        if name not in layer_of:
            problems.append(f"{name} ({folder}/): not in the layer table of ARCHITECTURE.md")
        elif folder_lib.get(folder) != name:
            problems.append(f"{name}: built from {folder}/, but the layer table puts it elsewhere")
    for layer, folder, library, uses in table:
        t = libraries.get(library)
        if t is None:
            problems.append(f"ARCHITECTURE.md: layer {layer} names {library}, which the build "
                            "does not define")
            continue
        links = {l for l in t.links if l in ours}
        if links != uses:
            problems.append(f"ARCHITECTURE.md: {library} may use {', '.join(sorted(uses)) or 'nothing'}; "
                            f"CMake links {', '.join(sorted(links)) or 'nothing'}")
        for l in sorted(links):
            if layer_of.get(l, 0) >= layer:
                problems.append(f"{library} (layer {layer}) links {l} (layer {layer_of.get(l, '?')}): "
                                "a library links only layers below its own")

    owner = {}  # file -> target that compiles it
    for t in targets.values():
        for s in t.sources:
            owner[s] = t

    # The fuzz targets, where this build does not make them: one program
    # above every layer of the table.
    fuzz = Target("the fuzz targets", "EXECUTABLE", FUZZ_DIR, [],
                  sorted(set(layer_of) - {TEST_SUPPORT}))

    def owner_of(path):
        if path in owner:
            return owner[path]
        stem, ext = os.path.splitext(path)
        if ext == ".h" and stem + ".cc" in owner:
            return owner[stem + ".cc"]
        if path.split(os.sep)[0] == FUZZ_DIR:
            return fuzz
        lib = folder_lib.get(os.path.dirname(path))
        return targets.get(lib) if lib else None

    def closure(names):
        seen, todo = set(), list(names)
        while todo:
            n = todo.pop()
            if n in seen or n not in ours:
                continue
            seen.add(n)
            todo.extend(targets[n].links)
        return seen

    def describe(name):
        if name in layer_of:
            return f"{name}, layer {layer_of[name]}"
        return name

    extra = {}
    for f, text in seeds:
        extra.setdefault(os.path.normpath(f), []).append(text)

    for path in tree_files():
        t = owner_of(path)
        if t is None:
            continue  # not built by CMake (a benchmark's script compiles it)
        if t.is_library:
            allowed = {t.name} | {l for l in t.links if l in ours}
        elif t is fuzz:
            allowed = set(t.links) | {t.name}
        else:
            allowed = closure(t.links) | {t.name}
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n") + extra.get(path, [])
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            inc = m.group(1)
            target_path = os.path.normpath(inc)
            if not os.path.exists(os.path.join(ROOT, target_path)):
                local = os.path.normpath(os.path.join(os.path.dirname(path), inc))
                if not os.path.exists(os.path.join(ROOT, local)):
                    problems.append(f'{path}:{number}: includes "{inc}", which is not in the tree')
                    continue
                target_path = local
            h = owner_of(target_path)
            if h is None:
                problems.append(f'{path}:{number}: includes "{inc}", a header of no library '
                                f"(folder {os.path.dirname(target_path) or '.'}/ has none)")
                continue
            if h.name in allowed:
                continue
            mine = describe(t.name)
            may = ", ".join(sorted(allowed - {t.name})) or "no other library"
            if h.name in layer_of and t.name in layer_of and layer_of[h.name] > layer_of[t.name]:
                why = "a higher layer"
            elif not h.is_library:
                why = f"a header of {h.name} only"
            else:
                why = f"a library {t.name} does not link"
            problems.append(f'{path}:{number}: includes "{inc}" ({describe(h.name)}): {why}; '
                            f"{mine} may use {may}")
    return problems


def self_test(build_dir):
    """The tree passes; each seeded fault gives its one line."""
    failures = []
    clean = check(build_dir)
    if clean:
        failures.append("the tree itself fails:\n  " + "\n  ".join(clean))
    cases = [
        ("xml/base/str_util.cc", '#include "runtime/runtime.h"',
         r'^xml/base/str_util\.cc:\d+: includes "runtime/runtime\.h" \(dravo_runtime, layer \d+\): '
         r"a higher layer; dravo_base, layer \d+ may use no other library$"),
        ("archive/regexp/regexp_exec.cc", '#include "xml/base/str_util.h"',
         r'^archive/regexp/regexp_exec\.cc:\d+: includes "xml/base/str_util\.h" '
         r"\(dravo_base, layer \d+\): a library dravo_regexp does not link;"),
        ("fs/file_ops.cc", '#include "fs/no_such_header.h"',
         r'^fs/file_ops\.cc:\d+: includes "fs/no_such_header\.h", which is not in the tree$'),
        ("runtime/proc/process_table.cc", '#include "runtime/proc/process_control_testutil.h"',
         r"a header of proc_test only"),
        ("fuzz/zip_fuzz.cc", '#include "tools/testing/testutil.h"',
         r'^fuzz/zip_fuzz\.cc:\d+: includes "tools/testing/testutil\.h" \(dravo_testing, layer 1\): '
         r"a library (the fuzz targets|zip_fuzz) does not link;"),
        ("fuzz/zip_fuzz.cc", '#include "wrapper/wrapper_testutil.h"',
         r"a header of wrapper_test only"),
    ]
    for path, text, expected in cases:
        got = check(build_dir, [(path, text)])
        if len(got) != 1 or not re.search(expected, got[0]):
            failures.append(f"seeding {text} into {path}: expected one line matching\n  {expected}\n"
                            f"got:\n  " + ("\n  ".join(got) or "(nothing)"))
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"layer check self-test: the tree passes and {len(cases)} seeded faults are caught")
    return 1 if failures else 0


def main(argv):
    args = argv[1:]
    if args and args[0] in ("--help", "-h"):
        print(__doc__.strip())
        return 0
    if args and args[0].startswith("-") and args[0] != "--self-test":
        print(f"check_layers.py: unknown option {args[0]}\n\n{__doc__.strip()}", file=sys.stderr)
        return 2
    if args and args[0] == "--self-test":
        return self_test(args[1] if len(args) > 1 else os.path.join(ROOT, "build", "default"))
    build_dir = args[0] if args else os.path.join(ROOT, "build", "default")
    problems = check(build_dir)
    for p in problems:
        print(p)
    if problems:
        print(f"layer check: {len(problems)} problem(s); the layers are in ARCHITECTURE.md")
        return 1
    print("layer check: every include stays within its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

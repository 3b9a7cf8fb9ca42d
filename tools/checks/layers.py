#!/usr/bin/python3
"""Fails on an #include that breaks the layers of src/.

The layers are written once, in layers.txt beside this script: one layer per
line, bottom first, folders named from src/. A folder (any directory under
src/) may include headers of its own folder and of folders in lower layers
only. The check reads the `#include "..."` lines of every C++ source below
src/ (.h, .cpp, .inc, the .in templates) and fails, naming file and line, on

  - an include of a folder in a higher layer;
  - a cycle between folders, inside one layer or across layers (every
    include on the cycle is named, so the one to cut can be chosen);
  - a folder, or an included header's folder, that layers.txt does not place.

An include is resolved as the compiler does: beside the including file
first, else from src/ (a generated header, such as http/app_page_data.h, is
taken from its path).

  layers.py [SRC]        check the tree (default: src/ of this checkout)
  layers.py --self-test  shows the check fails on a small tree with an
                         upward include, a cycle or an unplaced folder, and
                         passes on the clean one; and that one upward
                         include added to a copy of src/ is caught
"""
import os
import re
import shutil
import sys
import tempfile

EXTENSIONS = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
HERE = os.path.dirname(os.path.abspath(__file__))


def read_layers(path):
    """[[folder or 'parent/*', ...], ...], bottom first."""
    layers = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                layers.append(line)
    return layers


class Order:
    """The layer of a folder: its own name first, else a `parent/*` pattern."""

    def __init__(self, layers):
        self.named, self.patterns = {}, {}
        for n, layer in enumerate(layers, 1):
            for name in layer:
                table = self.patterns if name.endswith("/*") else self.named
                key = name[:-2] if name.endswith("/*") else name
                if key in table:
                    raise ValueError(f"layers.txt names {name} twice")
                table[key] = n

    def layer(self, folder):
        if folder in self.named:
            return self.named[folder]
        return self.patterns.get(os.path.dirname(folder))


def sources(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(EXTENSIONS):
                yield os.path.join(root, name)


def folder_of(src, path):
    rel = os.path.relpath(os.path.dirname(path), src)
    return "" if rel == "." else rel.replace(os.sep, "/")


def includes(src):
    """(file, line, from folder, included path, to folder) for each include."""
    for path in sources(src):
        here = folder_of(src, path)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                name = m.group(1)
                beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
                target = beside if os.path.exists(beside) else os.path.join(src, name)
                yield path, number, here, name, folder_of(src, target)


def cycles(edges):
    """The strongly connected groups of more than one folder (Tarjan)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def check(src, layers_file):
    order = Order(read_layers(layers_file))
    faults = []
    for root, dirs, _ in os.walk(src):
        dirs.sort()
        for d in dirs:
            folder = folder_of(src, os.path.join(root, d, "x"))
            if order.layer(folder) is None:
                faults.append(f"{os.path.relpath(os.path.join(root, d))}: the folder {folder} has no layer in {layers_file}")
    edges = {}
    for path, number, here, name, there in includes(src):
        if here == there:
            continue
        where = f"{os.path.relpath(path)}:{number}"
        edges.setdefault((here, there), []).append(f"{where}: {here or 'src'} includes {name}")
        low, high = order.layer(here), order.layer(there)
        if low is None or high is None:
            if high is None and here != "":
                faults.append(f"{where}: {name} is in {there or 'src'}, a folder with no layer in {layers_file}")
            continue
        if high > low:
            faults.append(f"{where}: {here} (layer {low}) includes {name} of {there} (layer {high}), a higher layer")
    for group in cycles(edges):
        lines = [line for (a, b), found in sorted(edges.items()) if a in group and b in group for line in found]
        faults.append(f"cycle between the folders {', '.join(group)}:\n  " + "\n  ".join(lines))
    return faults


def report(faults):
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layer fault(s): an include may point only to its own folder or a lower layer "
              "(tools/checks/layers.txt)")


# A tree with one folder in each of five layers, each including the one below.
CLEAN_TREE = {
    "platform/platform.h": "#pragma once\n",
    "text/text.h": '#pragma once\n#include "platform/platform.h"\n',
    "logger/logger.h": '#pragma once\n#include "text/text.h"\n',
    "db/db.h": '#pragma once\n#include <string>\n#include "logger/logger.h"\n',
    "db/db.cpp": '#include "db.h"\n#include "text/text.h"\n',
    "http/router.h": '#pragma once\n#include "db/db.h"\n',
    "http/auth/auth.h": '#pragma once\n#include "http/router.h"\n',
    "http/routes/routes.cpp": '#include "http/auth/auth.h"\n#include "http/app_page_data.h"\n',
    "json/scan.inc": '// #include "db/db.h" in a comment is no include\n',
}

# (what is added, the text a fault must hold)
BAD_CHANGES = [
    ({"db/db.cpp": '#include "db.h"\n#include "http/router.h"\n'}, "src/db/db.cpp:2"),
    ({"text/text.h": '#include "logger/logger.h"\n'}, "cycle between the folders logger, text"),
    ({"http/router.h": '#include "http/auth/auth.h"\n'}, "cycle between the folders http, http/auth"),
    ({"json/scan.inc": '  #  include "http/router.h"\n'}, "src/json/scan.inc:1"),
    ({"http/auth/nested/x.h": "#pragma once\n"}, "the folder http/auth/nested has no layer"),
    ({"tools/x.h": '#include "db/db.h"\n'}, "the folder tools has no layer"),
    ({"db/w.cpp": '#include "generated/w.h"\n'}, "generated, a folder with no layer"),
]


def write_tree(top, files):
    for name, text in files.items():
        path = os.path.join(top, "src", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def self_test():
    """The check passes on a clean tree and fails on each bad change to it."""
    layers_file = os.path.join(HERE, "layers.txt")
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        write_tree(".", CLEAN_TREE)
        clean = check("src", layers_file)
        if clean:
            print("the clean tree does not pass:\n" + "\n".join(clean))
            ok = False
    for change, expected in BAD_CHANGES:
        with tempfile.TemporaryDirectory() as tmp:
            os.chdir(tmp)
            write_tree(".", {**CLEAN_TREE, **change})
            faults = check("src", layers_file)
            if not any(expected in fault for fault in faults):
                print(f"not caught: {change} (expected {expected!r}; got {faults})")
                ok = False
    # The real tree, with one include of the top layer added at the bottom:
    # caught as that one new fault, whatever the tree held before.
    top = os.path.dirname(os.path.dirname(HERE))
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        shutil.copytree(os.path.join(top, "src"), "src")
        before = set(check("src", layers_file))
        with open(os.path.join("src", "platform", "platform.h"), "a", encoding="utf-8") as f:
            f.write('#include "main/boot.h"\n')
        added = set(check("src", layers_file)) - before
        if not any(fault.startswith("src/platform/platform.h:") and "main/boot.h" in fault for fault in added):
            print(f"an upward include added to a copy of src/ was not caught (new faults: {sorted(added)})")
            ok = False
    os.chdir(HERE)
    print("layer check self-test: " + ("ok" if ok else "FAILED"))
    return ok


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    if len(argv) > 2 or argv[1:2] and argv[1].startswith("-"):
        print(__doc__)
        return 2
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.dirname(HERE)), "src")
    faults = check(src, os.path.join(HERE, "layers.txt"))
    report(faults)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

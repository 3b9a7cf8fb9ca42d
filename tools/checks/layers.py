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

The libraries' links follow the same order: each target made in a
CMakeLists.txt below src/ belongs to that file's folder, and the check fails
on a `target_link_libraries` that links a target of a higher layer or that
closes a cycle between folders (a link needs no include to point up: a
function declared low and defined high is linked upward). Names that are no
target of src/ (fmt::fmt, OpenSSL::SSL, a variable) are not followed; a call
on a variable's target is taken as one of its file's folder.

  layers.py [SRC]        check the tree (default: src/ of this checkout)
  layers.py --self-test  shows the check fails on a small tree with an
                         upward include or link, a cycle of either or an
                         unplaced folder, and passes on the clean one; and
                         that one upward include, and one upward link, added
                         to a copy of src/ are caught
"""
import os
import re
import shutil
import sys
import tempfile

EXTENSIONS = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
MAKE_TARGET = re.compile(r"\badd_(?:library|executable)\s*\(\s*([^\s()]+)")
LINK = re.compile(r"\btarget_link_libraries\s*\(\s*([^\s()]+)([^()]*)\)")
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


def cmake_files(src):
    """(path, folder, text without comments, each line kept) for each CMakeLists.txt."""
    for root, dirs, files in os.walk(src):
        dirs.sort()
        if "CMakeLists.txt" in files:
            path = os.path.join(root, "CMakeLists.txt")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = re.sub(r"#[^\n]*", "", f.read())
            yield path, folder_of(src, path), text


def links(src):
    """(file, line, from folder, linking target, linked target, to folder) for
    each link of one target of src/ to another."""
    files = list(cmake_files(src))
    home = {}
    for _, folder, text in files:
        for m in MAKE_TARGET.finditer(text):
            if "$" not in m.group(1):
                home[m.group(1)] = folder
    for path, folder, text in files:
        for m in LINK.finditer(text):
            user = m.group(1)
            here = home.get(user, folder)
            for item in re.finditer(r"[^\s]+", m.group(2)):
                name = item.group(0)
                if name in home:
                    number = text.count("\n", 0, m.start(2) + item.start()) + 1
                    yield path, number, here, user, name, home[name]


def check_links(src, order):
    faults, edges = [], {}
    for path, number, here, user, name, there in links(src):
        if here == there:
            continue
        where = f"{os.path.relpath(path)}:{number}"
        edges.setdefault((here, there), []).append(f"{where}: {user} links {name}")
        low, high = order.layer(here), order.layer(there)
        if low is not None and high is not None and high > low:
            faults.append(f"{where}: {user} of {here} (layer {low}) links {name} of {there} (layer {high}), a higher layer")
    for group in cycles(edges):
        lines = [line for (a, b), found in sorted(edges.items()) if a in group and b in group for line in found]
        faults.append(f"link cycle between the folders {', '.join(group)}:\n  " + "\n  ".join(lines))
    return faults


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
    return faults + check_links(src, order)


def report(faults):
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layer fault(s): an include or a link may point only to its own folder or a lower "
              "layer (tools/checks/layers.txt)")


# A tree with one folder in each of five layers, each including the one below;
# the libraries of three of them link down.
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
    "text/CMakeLists.txt": "add_library(text INTERFACE)\n",
    "db/CMakeLists.txt": "add_library(db db.cpp)\ntarget_link_libraries(db PUBLIC text fmt::fmt)\n",
    "http/CMakeLists.txt": "# target_link_libraries(http PRIVATE http_routes) in a comment is no link\n"
                           "add_library(http router.cpp)\ntarget_link_libraries(http\n  PUBLIC db\n  PRIVATE ${LIBS})\n",
    "http/routes/CMakeLists.txt": "add_library(http_routes routes.cpp)\ntarget_link_libraries(http_routes PRIVATE http)\n",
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
    ({"db/CMakeLists.txt": "add_library(db db.cpp)\ntarget_link_libraries(db\n  PUBLIC text\n  PRIVATE http)\n"},
     "src/db/CMakeLists.txt:4: db of db (layer 4) links http of http (layer 6)"),
    ({"http/CMakeLists.txt": "add_library(http router.cpp)\ntarget_link_libraries(http PUBLIC db PRIVATE http_routes)\n"},
     "link cycle between the folders http, http/routes"),
    ({"http/other/CMakeLists.txt": "add_library(http_other x.cpp)\ntarget_link_libraries(http_other PRIVATE http_routes)\n",
      "http/routes/CMakeLists.txt": "add_library(http_routes routes.cpp)\ntarget_link_libraries(http_routes http http_other)\n"},
     "link cycle between the folders http/other, http/routes"),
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
    # The real tree, with one include of the top layer, then one link to a
    # library of the top layers, added at the bottom: each caught as that
    # one new fault, whatever the tree held before.
    top = os.path.dirname(os.path.dirname(HERE))
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        shutil.copytree(os.path.join(top, "src"), "src")
        for what, name, line, mark in [
            ("include", "platform.h", '#include "main/boot.h"\n', "main/boot.h"),
            ("link", "CMakeLists.txt", "target_link_libraries(platform PRIVATE provision)\n", "links provision"),
        ]:
            before = set(check("src", layers_file))
            with open(os.path.join("src", "platform", name), "a", encoding="utf-8") as f:
                f.write(line)
            added = set(check("src", layers_file)) - before
            if not any(fault.startswith(f"src/platform/{name}:") and mark in fault for fault in added):
                print(f"an upward {what} added to a copy of src/ was not caught (new faults: {sorted(added)})")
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

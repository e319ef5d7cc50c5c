#!/usr/bin/env python3
"""Checks the runner's include graph against its libraries.

Every file under pivla/ belongs to one of the runner's CMake libraries (pivla_window,
pivla_agent, pivla_core, ...): a source file to the library that compiles it, a header to the
library of the source file of the same name beside it, else to the one library its folder's
sources go into (the topmost one, in pivla/ itself, which holds three). A file may include
files of its own library and of the libraries its library links, directly or not; any other
include of a pivla file runs up the layers (to a library that links this one) or sideways (to one
that is neither above nor below). Also lists include cycles among pivla files, tests included.

Inside the core library (pivla_core) its folders are layers of their own, bottom to top as in
CORE_LAYERS: a core file may include core files of its own folder and of the folders below it.

Test, fuzz and benchmark folders are programs over the libraries: only their cycles are checked.

Usage: tools/pivla-layers.py [--allow FILE] [repository root]; exits with 1 when it finds
anything. FILE lists includes ("pivla/a.h -> pivla/b.h", "#" starts a comment) known to break a
layer: they are shown but not counted, and one that is no longer there counts, so that the list
only shrinks.
"""
import argparse
import os
import re
import sys
from collections import defaultdict
from glob import glob

_args = argparse.ArgumentParser(description="Checks pivla's include layers.")
_args.add_argument("--allow", help="includes known to break a layer, one per line")
_args.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
ARGS = _args.parse_args()
ROOT = os.path.abspath(ARGS.root)
PIVLA = os.path.join(ROOT, "pivla")
# The core library's folders of pivla/, bottom to top ("." is pivla/ itself): the control pipe
# and what it drives (pause, host power, suspend and resume); the session, which owns those
# parts and hands them out; the boot modes, the process exit and the links the boot code makes.
CORE = "pivla_core"
CORE_LAYERS = ["control", "session", "."]
PROGRAM_DIRS = {"tests", "fuzz", "bench", "soak"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
COMMAND = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(([^()]*)\)", re.S)


def rel(path):
    return os.path.relpath(path, ROOT)


def is_program(path):
    return bool(PROGRAM_DIRS & set(rel(path).split(os.sep)[1:-1]))


def cmake_commands(text):
    text = re.sub(r"#[^\n]*", "", text)
    for m in COMMAND.finditer(text):
        yield m.group(1).lower(), m.group(2).split()


def read_libraries():
    """Library name -> (sources, links, folder of its CMakeLists)."""
    libs = {}
    for lists in sorted(glob(os.path.join(PIVLA, "**", "CMakeLists.txt"), recursive=True)):
        here = os.path.dirname(lists)
        if is_program(lists):
            continue
        variables = {}

        def expand(arg):
            arg = arg.replace("${CMAKE_CURRENT_SOURCE_DIR}", here)
            m = re.fullmatch(r"\$\{(\w+)\}", arg)
            if m:
                return variables.get(m.group(1), [])
            return [arg if os.path.isabs(arg) else os.path.join(here, arg)]

        with open(lists, encoding="utf-8") as f:
            for name, args in cmake_commands(f.read()):
                if name == "kelto_folder_sources" and args:
                    variables[args[0]] = sorted(glob(os.path.join(here, "*.cpp")) + glob(os.path.join(here, "*.c")))
                elif name == "file" and len(args) > 2 and args[0] == "GLOB":
                    found = []
                    for pattern in args[2:]:
                        if pattern != "CONFIGURE_DEPENDS":
                            found += glob(pattern.replace("${CMAKE_CURRENT_SOURCE_DIR}", here))
                    variables[args[1]] = sorted(found)
                elif name == "add_library" and len(args) > 1 and args[0].startswith("pivla_"):
                    sources = []
                    for a in args[2:] if args[1] in ("STATIC", "SHARED", "OBJECT", "INTERFACE") else args[1:]:
                        sources += expand(a)
                    libs[args[0]] = (set(map(os.path.normpath, sources)), set(), here)
                elif name == "target_link_libraries" and args and args[0] in libs:
                    libs[args[0]][1].update(a for a in args[1:] if a.startswith("pivla_"))
    return libs


def closure(libs):
    below = {}

    def visit(name, seen):
        if name in below:
            return below[name]
        out = set()
        for dep in libs.get(name, (set(), set(), ""))[1]:
            if dep not in seen:
                out |= {dep} | visit(dep, seen | {name})
        below[name] = out
        return out

    for name in libs:
        visit(name, {name})
    return below


def library_of(path, libs, below):
    stem = os.path.splitext(path)[0]
    for name, (sources, _, _) in libs.items():
        if path in sources or stem + ".cpp" in sources or stem + ".c" in sources:
            return name
    here = os.path.dirname(path)
    owners = {name for name, (sources, _, _) in libs.items() if any(os.path.dirname(s) == here for s in sources)}
    owners |= {name for name, (_, _, folder) in libs.items() if folder == here and not libs[name][0]}
    # A folder shared by several libraries: its loose headers go with the one that links the rest.
    top = [n for n in owners if owners - {n} <= below[n]]
    return top[0] if len(top) == 1 else None


def pivla_files():
    out = []
    for dirpath, _, names in os.walk(PIVLA):
        out += [os.path.join(dirpath, n) for n in names if n.endswith((".h", ".cpp", ".c"))]
    return sorted(out)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for name in INCLUDE.findall(text):
        for base in (ROOT, os.path.dirname(path)):
            target = os.path.normpath(os.path.join(base, name))
            if target.startswith(PIVLA + os.sep) and os.path.isfile(target):
                yield target
                break


def cycles(graph):
    """Strongly connected components of more than one file (Tarjan, iterative)."""
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]
    for start in graph:
        if start in index:
            continue
        work = [(start, iter(graph[start]))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            node, it = work[-1]
            nxt = next(it, None)
            if nxt is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    comp = []
                    while True:
                        n = stack.pop()
                        on.discard(n)
                        comp.append(n)
                        if n == node:
                            break
                    if len(comp) > 1:
                        out.append(sorted(comp))
            elif nxt not in index:
                index[nxt] = low[nxt] = counter[0]
                counter[0] += 1
                stack.append(nxt)
                on.add(nxt)
                work.append((nxt, iter(graph.get(nxt, ()))))
            elif nxt in on:
                low[node] = min(low[node], index[nxt])
    return out


def core_layer(path):
    """The core folder a core file sits in: "." for pivla/ itself, else its first folder."""
    parts = os.path.relpath(path, PIVLA).split(os.sep)
    return parts[0] if len(parts) > 1 else "."


def layer_name(layer):
    return "pivla/" if layer == "." else f"pivla/{layer}/"


def read_allowed(path):
    allowed = set()
    if not path:
        return allowed
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                a, _, b = line.partition("->")
                allowed.add(f"{os.path.normpath(a.strip())} -> {os.path.normpath(b.strip())}")
    return allowed


def main():
    libs = read_libraries()
    below = closure(libs)
    files = pivla_files()
    graph = {f: sorted(set(includes(f))) for f in files}
    owner = {f: library_of(f, libs, below) for f in files if not is_program(f)}
    allowed = read_allowed(ARGS.allow)
    seen_allowed = set()
    problems = 0

    for f in files:
        if f in owner and owner[f] is None:
            print(f"no library: {rel(f)}")
            problems += 1
        elif owner.get(f) == CORE and core_layer(f) not in CORE_LAYERS:
            print(f"no layer in {CORE}: {rel(f)} (its folder is not in CORE_LAYERS)")
            problems += 1
    edges = defaultdict(list)
    for f in files:
        lib = owner.get(f)
        if not lib:
            continue
        for g in graph[f]:
            to = owner.get(g)
            if to is None:
                continue
            if to == lib:
                if lib != CORE or core_layer(f) not in CORE_LAYERS or core_layer(g) not in CORE_LAYERS:
                    continue
                if CORE_LAYERS.index(core_layer(g)) <= CORE_LAYERS.index(core_layer(f)):
                    continue
                key = ("up", f"{CORE} {layer_name(core_layer(f))}", layer_name(core_layer(g)))
            elif to in below[lib]:
                continue
            else:
                key = ("up" if lib in below.get(to, set()) else "sideways", lib, to)
            edges[key].append(f"{rel(f)} -> {rel(g)}")
    for (kind, lib, to), lines in sorted(edges.items()):
        counted = [line for line in lines if line not in allowed]
        seen_allowed.update(line for line in lines if line in allowed)
        print(f"{kind}: {lib} -> {to}" + ("" if counted else " (allowed)"))
        for line in lines:
            print(f"  {line}" + (" (allowed)" if line in allowed else ""))
        problems += len(counted)
    for line in sorted(allowed - seen_allowed):
        print(f"allowed but no longer there (take it off the list): {line}")
        problems += 1
    for comp in cycles(graph):
        print("cycle: " + " <-> ".join(rel(f) for f in comp))
        problems += 1
    print(f"{len(files)} files, {len(libs)} libraries, {CORE} in {len(CORE_LAYERS)} layers: "
          + (f"no include runs up or sideways ({len(seen_allowed)} allowed), no cycle" if not problems
             else f"{problems} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

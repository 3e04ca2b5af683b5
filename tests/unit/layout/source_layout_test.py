#!/usr/bin/env python3
"""The layout rules of the source tree: no two units include each other, nor
do several in a ring, and no source file is longer than 700 lines.

A unit is a header and its source taken together ("x.hpp" and "x.cpp" of one
folder). Unit A includes unit B when A's header or source includes B's header
by a quoted "#include", found beside the including file or below the source
root. Run with the source root as its first argument; further folders (the
tests, the benches) are held to the line limit only. The cases of the checker
itself run on small trees made here.
"""

import os
import re
import sys
import tempfile
import unittest
from pathlib import Path

MAX_LINES = 700
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".hpp", ".cpp", ".h", ".cc")


def unit_graph(root):
    """Every unit below `root` and the units it includes."""
    root = Path(root)
    graph = {}
    for path in sorted(p for p in root.rglob("*") if p.suffix in SOURCES and p.is_file()):
        unit = path.relative_to(root).with_suffix("").as_posix()
        edges = graph.setdefault(unit, set())
        for name in INCLUDE.findall(path.read_text(errors="replace")):
            for candidate in (path.parent / name, root / name):
                if candidate.is_file():
                    target = Path(os.path.normpath(candidate)).relative_to(root).with_suffix("").as_posix()
                    if target != unit:
                        edges.add(target)
                    break
    return graph


def include_rings(graph):
    """Each set of units that reach one another, as a readable ring: "a <-> b"
    for two, "a -> b -> c -> a" for more (one path through them)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(start):
        # Tarjan's strongly connected components, without recursion.
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            step = next(edges, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = len(index)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(sorted(graph.get(step, ())))))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    rings = []
    for group in sorted(groups):
        if len(group) == 2:
            rings.append(f"{group[0]} <-> {group[1]}")
            continue
        members, path = set(group), [group[0]]
        # Walk inside the group until a unit comes round again.
        while True:
            following = sorted(graph[path[-1]] & members)
            unseen = [u for u in following if u not in path]
            if group[0] in following and len(path) > 1:
                path.append(group[0])
                break
            if not unseen:
                path.append(following[0])
                path = path[path.index(following[0]):]
                break
            path.append(unseen[0])
        rings.append(" -> ".join(path) + f" (and the rest of: {', '.join(group)})")
    return rings


def long_files(root, limit=MAX_LINES):
    root = Path(root)
    found = []
    for path in sorted(p for p in root.rglob("*") if p.suffix in SOURCES and p.is_file()):
        lines = len(path.read_text(errors="replace").splitlines())
        if lines > limit:
            found.append(f"{path.relative_to(root).as_posix()}: {lines} lines")
    return found


class CheckerCases(unittest.TestCase):
    def tree(self, files):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        for name, text in files.items():
            path = Path(folder.name) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return folder.name

    def test_a_source_including_back_makes_a_pair(self):
        root = self.tree({"m/a.hpp": '#include "m/b.hpp"\n', "m/b.hpp": "", "m/b.cpp": '#include "m/a.hpp"\n'})
        self.assertEqual(include_rings(unit_graph(root)), ["m/a <-> m/b"])

    def test_includes_beside_the_file_and_own_header_count_right(self):
        root = self.tree({"m/a.hpp": "", "m/a.cpp": '#include "a.hpp"\n#include "b.hpp"\n', "m/b.hpp": "",
                          "m/b.cpp": '#include <m/a.hpp>\n'})
        self.assertEqual(include_rings(unit_graph(root)), [])

    def test_a_ring_of_three(self):
        root = self.tree({"x/a.hpp": '#include "x/b.hpp"\n', "x/b.cpp": '#include "x/c.hpp"\n',
                          "x/b.hpp": "", "x/c.hpp": "", "x/c.cpp": '#include "x/a.hpp"\n'})
        self.assertEqual(include_rings(unit_graph(root)),
                         ["x/a -> x/b -> x/c -> x/a (and the rest of: x/a, x/b, x/c)"])

    def test_a_file_over_the_limit(self):
        root = self.tree({"a.cpp": "\n" * MAX_LINES, "b.cpp": "x\n" * (MAX_LINES + 1)})
        self.assertEqual(long_files(root), [f"b.cpp: {MAX_LINES + 1} lines"])


class SourceLayout(unittest.TestCase):
    root = None

    def test_no_two_units_include_each_other(self):
        rings = include_rings(unit_graph(self.root))
        self.assertEqual(rings, [], "units that include each other:\n  " + "\n  ".join(rings))

    def test_no_file_over_the_limit(self):
        found = long_files(self.root)
        self.assertEqual(found, [], f"files over {MAX_LINES} lines:\n  " + "\n  ".join(found))


if __name__ == "__main__":
    if len(sys.argv) != 2 or not Path(sys.argv[1]).is_dir():
        sys.exit("usage: source_layout_test.py <source root>")
    SourceLayout.root = sys.argv[1]
    del sys.argv[1:]
    unittest.main(verbosity=2)

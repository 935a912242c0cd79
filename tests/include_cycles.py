#!/usr/bin/env python3
"""Fails when the library sources include each other in a circle.

A module is a header and its source file (and a private `_internal.h`
beside them); module A depends on B when any file of A includes a file of
B. Every dependency must point one way, so that each module can be read,
tested and moved with what lies under it alone. Tests are left out: they
may use anything."""
import os
import re
import sys

src = sys.argv[1] if len(sys.argv) > 1 else "src"
include = re.compile(r'#include "([^"]+)"')


def module(path):
    return path.rsplit(".", 1)[0].replace("_internal", "")


deps = {}
for folder, _, files in os.walk(src):
    for name in files:
        if not name.endswith((".h", ".cc")) or name.endswith("_test.cc"):
            continue
        path = os.path.relpath(os.path.join(folder, name), src)
        mod = module(path)
        deps.setdefault(mod, set())
        with open(os.path.join(folder, name), errors="replace") as f:
            for line in f:
                m = include.match(line)
                if m and module(m.group(1)) != mod:
                    deps[mod].add(module(m.group(1)))

# Tarjan's strongly connected components, iteratively.
index, low, on_stack, stack, cycles = {}, {}, set(), [], []
counter = 0
for root in sorted(deps):
    if root in index:
        continue
    work = [(root, iter(sorted(deps[root])))]
    index[root] = low[root] = counter
    counter += 1
    stack.append(root)
    on_stack.add(root)
    while work:
        node, children = work[-1]
        advanced = False
        for child in children:
            if child not in deps:
                continue
            if child not in index:
                index[child] = low[child] = counter
                counter += 1
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(deps[child]))))
                advanced = True
                break
            if child in on_stack:
                low[node] = min(low[node], index[child])
        if advanced:
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[node])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                cycles.append(sorted(component))

for component in cycles:
    print("include cycle: " + " <-> ".join(component), file=sys.stderr)
    for mod in component:
        inside = sorted(d for d in deps[mod] if d in component)
        print(f"  {mod} includes {', '.join(inside)}", file=sys.stderr)
sys.exit(1 if cycles else 0)

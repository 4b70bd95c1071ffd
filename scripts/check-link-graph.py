#!/usr/bin/env python3
"""Fails when the project's libraries link in a circle.

Usage: scripts/check-link-graph.py [build-dir]   (default: build)
Writes CMake's target graph into a temporary folder and walks the ostrel_* libraries.
"""
import os, re, subprocess, sys, tempfile

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run(["cmake", "--graphviz=deps.dot", build], cwd=tmp, check=True, stdout=subprocess.DEVNULL)
    text = open(os.path.join(tmp, "deps.dot")).read()

names = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', text))
libs = {n for n, label in names.items() if label.startswith("ostrel_")}
graph = {}
for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text):
    if a in libs and b in libs:
        graph.setdefault(names[a], set()).add(names[b])

state = {}
def walk(node, path):
    state[node] = "open"
    for nxt in sorted(graph.get(node, ())):
        if state.get(nxt) == "open":
            sys.exit("link circle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
        if nxt not in state:
            walk(nxt, path + [nxt])
    state[node] = "done"

for lib in sorted(graph):
    if lib not in state:
        walk(lib, [lib])
print(f"{len(libs)} libraries, no link circle")

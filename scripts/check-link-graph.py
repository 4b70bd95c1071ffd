#!/usr/bin/env python3
"""Fails when the project's layering breaks: a library that links to one defined after it (the
top-level CMakeLists.txt adds the module folders in order, and src/audio/CMakeLists.txt its own),
or a file of a module that includes a header of a module folder listed after its own.
It also fails when a command table is built outside src/commands: the page's commands and their
bodies live there, over the modules that do the work (src/dispatch defines the table's rows and
src/lib puts the tables together); and when a file of src/shell includes a header of src/commands.

Usage: scripts/check-link-graph.py [build-dir]   (default: build)
Reads <build-dir>/layers.tsv, which the configure step writes (`ostrel_write_layers`): every
ostrel_* library in the order it was defined, its folder and the libraries it links to.
"""
import os, re, sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")

libs, folders = [], []  # libraries in order; module folders in the order of their first library
deps, folder_of = {}, {}
for line in open(os.path.join(build, "layers.tsv")):
    name, folder, links = line.rstrip("\n").split("\t")
    libs.append(name)
    deps[name] = [d for d in links.split(";") if d.startswith("ostrel_")]
    folder_of[name] = folder
    if folder not in folders:
        folders.append(folder)

faults = []
rank = {lib: i for i, lib in enumerate(libs)}
for lib in libs:
    for dep in deps[lib]:
        if dep not in rank:
            faults.append(f"{lib} links to {dep}, which is not a module library")
        elif rank[dep] >= rank[lib]:
            faults.append(f"{lib} links to {dep}, which is defined after it")

# A file belongs to the module of the longest folder that holds it (src/transcription/storage
# before src/transcription).
by_length = sorted(folders, key=len, reverse=True)
def module_of(path):
    return next((f for f in by_length if path == f or path.startswith(f + "/")), None)

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
table = re.compile(r'\bCommandTable\b|\bCommand::(?:sync|async|async_text)\s*\(')
table_homes = ("src/commands/", "src/dispatch/", "src/lib/")
position = {f: i for i, f in enumerate(folders)}
for top, _, files in os.walk(os.path.join(root, "src")):
    for file in sorted(files):
        if not file.endswith((".h", ".cpp")):
            continue
        rel = os.path.relpath(os.path.join(top, file), root)
        own = module_of(rel)
        if own is None:
            continue
        text = open(os.path.join(root, rel), encoding="utf-8").read()
        if not rel.startswith(table_homes) and table.search(text):
            faults.append(f"{rel} builds a command table, which belongs under src/commands")
        for target in include.findall(text):
            other = module_of("src/" + target)
            if other is None or not os.path.exists(os.path.join(root, "src", target)):
                continue
            if position[other] > position[own]:
                faults.append(f"{rel} includes {target}, a header of {other}, which comes after {own}")
            # The shell is one transport of the commands: it reaches them through the dispatcher
            # only, and the modules it needs come before src/commands.
            if rel.startswith("src/shell/") and target.startswith("commands/"):
                faults.append(f"{rel} includes {target}: the shell includes no header of src/commands")

if faults:
    sys.exit("layering broken:\n  " + "\n  ".join(faults))
print(f"{len(libs)} libraries in {len(folders)} module folders: each links and includes only what comes before it,"
      " command tables are built only under src/commands, and the shell includes none of its headers")

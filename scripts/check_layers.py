#!/usr/bin/env python3
"""Checks that every #include of ours points down a layer, or sideways only where a target link
backs it.

Usage: check_layers.py <build folder>
       check_layers.py --configure <source folder> <cmake> [<generator>]

The build folder must have been configured with a CMake file-API query for the code model
(scripts/test.sh makes it). With --configure the source tree is configured into a fresh temporary
folder with that query first, and that folder is checked: the form CTest runs (check_layers), which
needs nothing of the build folder under test. From the code model it takes each target's sources and the targets it
links (transitively); each header belongs to the library of its folder (the one that compiles the
source of the same name, else the one with most sources there). Then for every quoted include of a
file of ours:
  - a library may include only headers of itself or of the libraries it links, and each library
    link must point to the same layer or a lower one (LAYERS below);
  - a test or a program may include what it links; test-only headers (*_testing.h and the
    folders of TEST_FOLDERS) are checked as part of each target that includes them.
Prints one line per fault and exits with 1 when there is any; else the layers, top first, each
with its libraries."""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile

# The house, bottom first. A library belongs to the first layer whose folder holds its sources.
LAYERS = [
    ["base", "deploy"],
    ["vopack", "shell"],
    ["app/store", "app/net"],
    ["app/patcher"],
    ["app/hd"],
    ["app/game", "config", "app/update"],
    ["app/harness"],
    ["app/launcher"],
]
# Folders of test support and tools: consumers above every layer.
TEST_FOLDERS = ["tests", "tools", "bench"]
# Headers that no library target lists, with the target that provides them.
FIXED_OWNERS = {"deploy": "vo_deployment"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"}


def load_codemodel(build):
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
    if not indexes:
        sys.exit(f"check_layers: no code model in {build}; configure it with the query first")
    index = json.load(open(indexes[-1]))
    model = next(o for o in index["objects"] if o["kind"] == "codemodel")
    codemodel = json.load(open(os.path.join(reply, model["jsonFile"])))
    source_root = os.path.realpath(codemodel["paths"]["source"])
    targets = {}
    for ref in codemodel["configurations"][0]["targets"]:
        t = json.load(open(os.path.join(reply, ref["jsonFile"])))
        sources = [s["path"] for s in t.get("sources", []) if not os.path.isabs(s["path"])]
        targets[t["name"]] = {
            "type": t["type"],
            "sources": sources,
            "deps": {d["id"].split("::")[0] for d in t.get("dependencies", [])},
        }
    return source_root, targets


def layer_of(path):
    for level, folders in enumerate(LAYERS):
        for folder in folders:
            if path == folder or path.startswith(folder + "/"):
                return level
    return len(LAYERS)  # tests, tools, benchmarks


def is_test_only(path):
    name = os.path.basename(path)
    top = path.split("/", 1)[0]
    return name.endswith("_testing.h") or name == "testing.h" or top in TEST_FOLDERS


def header_owners(targets):
    """Maps folder -> {stem: library} and folder -> the library with most sources there."""
    by_stem, by_count = {}, {}
    for name, t in targets.items():
        if t["type"] not in LIBRARY_TYPES:
            continue
        for src in t["sources"]:
            folder, file = os.path.split(src)
            by_stem.setdefault(folder, {})[os.path.splitext(file)[0]] = name
            counts = by_count.setdefault(folder, {})
            counts[name] = counts.get(name, 0) + 1
    busiest = {f: max(c, key=c.get) for f, c in by_count.items()}
    return by_stem, busiest


def configure_and_check(source, cmake, generator="Ninja"):
    """Configures `source` into a fresh temporary folder with the code-model query and checks
    that folder; returns the exit status."""
    with tempfile.TemporaryDirectory(prefix="vo-layers-") as build:
        query = os.path.join(build, ".cmake", "api", "v1", "query")
        os.makedirs(query)
        open(os.path.join(query, "codemodel-v2"), "w").close()
        done = subprocess.run([cmake, "-S", source, "-B", build, "-G", generator],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              start_new_session=True)
        if done.returncode != 0:
            print(done.stdout)
            return 1
        return check(build)


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "--configure":
        sys.exit(configure_and_check(*sys.argv[2:]))
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(check(sys.argv[1]))


def check(build):
    """Checks the configured build folder `build`; prints the faults; returns the exit status."""
    root, targets = load_codemodel(build)
    by_stem, busiest = header_owners(targets)

    def owner(header):
        top = header.split("/", 1)[0]
        if top in FIXED_OWNERS:
            return FIXED_OWNERS[top]
        if top == "embedded":  # an embedded asset table: the library of the header's name
            return os.path.splitext(os.path.basename(header))[0]
        folder, file = os.path.split(header)
        stem = os.path.splitext(file)[0]
        return by_stem.get(folder, {}).get(stem) or busiest.get(folder)

    includes_cache = {}

    def includes_of(path):
        if path not in includes_cache:
            try:
                text = open(os.path.join(root, path), encoding="utf-8").read()
            except OSError:
                text = ""
            found = []
            for inc in INCLUDE.findall(text):
                if os.path.exists(os.path.join(root, inc)):
                    found.append(inc)
                elif os.path.exists(os.path.join(root, os.path.dirname(path), inc)):
                    found.append(os.path.normpath(os.path.join(os.path.dirname(path), inc)))
                elif inc.startswith("base/") or inc.startswith("embedded/"):
                    found.append(inc)  # generated in the build folder
            includes_cache[path] = found
        return includes_cache[path]

    faults = set()

    def check_edge(target, path, inc):
        t = targets[target]
        provider = owner(inc)
        if provider is None:
            if not is_test_only(inc):
                faults.add(f"{path}: includes {inc}, which no library provides")
            return
        if provider == target:
            return
        if provider not in t["deps"]:
            faults.add(f"{path}: includes {inc} of {provider}, but {target} does not link it")
        elif t["type"] in LIBRARY_TYPES and not inc.startswith("embedded/") and (
            layer_of(inc) > layer_of(path)
        ):
            faults.add(f"{path}: includes {inc}, a higher layer")

    def walk(target, path, seen):
        for inc in includes_of(path):
            check_edge(target, path, inc)
            if is_test_only(inc) and inc not in seen:
                seen.add(inc)
                walk(target, inc, seen)

    # Every target's own sources, and the test-only headers they reach.
    for name, t in targets.items():
        for src in t["sources"]:
            if src.startswith("build"):
                continue
            walk(name, src, set())
    # Every header of a library, as part of that library.
    for folder, stems in by_stem.items():
        for header in glob.glob(os.path.join(root, folder, "*.h")):
            rel = os.path.relpath(header, root)
            if is_test_only(rel):
                continue
            lib = owner(rel)
            if lib:
                walk(lib, rel, set())
    # Library links that point up a layer.
    for name, t in targets.items():
        if t["type"] not in LIBRARY_TYPES or not t["sources"]:
            continue
        level = layer_of(t["sources"][0])
        for dep in t["deps"]:
            d = targets.get(dep)
            if d and d["type"] in LIBRARY_TYPES and d["sources"]:
                if not d["sources"][0].startswith("build") and layer_of(d["sources"][0]) > level:
                    faults.add(f"{name} links {dep}, a higher layer")

    for f in sorted(faults):
        print("check_layers:", f)
    if faults:
        return 1
    print(f"check_layers: {len(targets)} targets, every include backed and pointing down")
    for line in layer_picture(targets):
        print("check_layers:", line)
    return 0


def layer_picture(targets):
    """One line per layer, top first: its folders and the libraries built from them."""
    lines = []
    for level in reversed(range(len(LAYERS))):
        libraries = sorted(
            {name for name, t in targets.items()
             if t["type"] in LIBRARY_TYPES and t["sources"]
             and not t["sources"][0].startswith("build") and layer_of(t["sources"][0]) == level}
            | {FIXED_OWNERS[f] for f in LAYERS[level] if f in FIXED_OWNERS})
        lines.append(f"{'  '.join(LAYERS[level]):<30} {', '.join(libraries)}")
    return lines


if __name__ == "__main__":
    main()

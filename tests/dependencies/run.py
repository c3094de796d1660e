#!/usr/bin/env python3
"""Checks that packaging/dependencies.txt, the one list that scripts/install-deps.sh installs, agrees
with the Debian packaging's Build-Depends and with what a finished build actually uses:

- every package Build-Depends names is on the list (so a fresh machine has it);
- every package the list marks "build" is in Build-Depends (so the package builds where only
  Build-Depends are installed);
- every library the build links, and every system header it includes, comes from a package on the
  list or from the compiler's own runtime.

A list that drifted passed for as long as a machine still had a package from before; this fails on
any machine, fresh or not.

    tests/dependencies/run.py BUILD_DIR
"""
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What g++ itself brings: the C library's headers and archives and the C++ and sanitizer runtimes.
TOOLCHAIN_RUNTIME = re.compile(r"^(libc6-dev|libc6|linux-libc-dev|libgcc-\d+-dev|libstdc\+\+-\d+-dev|"
                               r"libasan\d+|libubsan\d+|libcrypt1)$")
# Build-Depends names that stand for another package.
PROVIDED_BY = {"debhelper-compat": "debhelper"}


def read_list(path):
    listed = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != 2:
                sys.exit(f"{path}:{number}: expected a package name and what it is for")
            listed[fields[0]] = fields[1]
    return listed


def read_build_depends(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^Build-Depends:(.*?)(?=^\S|\Z)", text, re.M | re.S)
    if not match:
        sys.exit(f"{path}: no Build-Depends")
    names = []
    for item in match.group(1).split(","):
        for alternative in item.split("|"):
            name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alternative).strip()
            if name:
                names.append(name.split(":")[0])
    return names


def owners(paths):
    """Maps each file to the package that holds it (None when no package does), with one look at
    dpkg's database for all of them. A file may be recorded under another spelling of its folder
    (/lib for /usr/lib, or its target when it is a link), so each spelling is asked for."""
    spellings = {}
    for path in paths:
        names = [path, os.path.realpath(path)]
        for name in list(names):
            if name.startswith("/usr/lib/"):
                names.append(name[len("/usr"):])
        spellings[path] = list(dict.fromkeys(names))
    asked = sorted({name for names in spellings.values() for name in names})
    run = subprocess.run(["dpkg-query", "-S", *asked], capture_output=True, text=True)
    held = {}
    for line in run.stdout.splitlines():
        packages, _, name = line.partition(": ")
        held.setdefault(name.strip(), packages.split(",")[0].split(":")[0].strip())
    return {path: next((held[n] for n in names if n in held), None) for path, names in spellings.items()}


def linked_files(build_dir):
    files = set()
    with open(os.path.join(build_dir, "build.ninja"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line.startswith("LINK_LIBRARIES ="):
                continue
            for token in line.split()[2:]:
                if token.startswith("/"):
                    files.add(token)
                elif token.startswith("-l"):
                    # Where the linker would find it: the shared library, else the archive.
                    found = token
                    for name in (f"lib{token[2:]}.so", f"lib{token[2:]}.a"):
                        run = subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True, text=True)
                        if os.path.isabs(run.stdout.strip()):
                            found = os.path.normpath(run.stdout.strip())
                            break
                    files.add(found)
    return files


def included_files(build_dir):
    """One system header of each folder under /usr/include that the build read, which is enough to
    tell the package."""
    run = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True, text=True, check=True)
    by_folder = {}
    for line in run.stdout.splitlines():
        path = line.strip()
        if not path.startswith("/usr/include/") and not path.startswith("/usr/lib/"):
            continue
        parts = path.split("/")
        key = "/".join(parts[:5]) if parts[3] == "x86_64-linux-gnu" or len(parts) > 4 else path
        by_folder.setdefault(key, path)
    return set(by_folder.values())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build_dir = sys.argv[1]
    listed = read_list(os.path.join(ROOT, "packaging", "dependencies.txt"))
    build_depends = read_build_depends(os.path.join(ROOT, "packaging", "debian", "control"))
    problems = []

    for name in build_depends:
        if PROVIDED_BY.get(name, name) not in listed:
            problems.append(f"Build-Depends names {name}, which packaging/dependencies.txt does not list, so "
                            "scripts/install-deps.sh does not install it")
    for name, role in listed.items():
        if role == "build" and name not in build_depends:
            problems.append(f"packaging/dependencies.txt marks {name} as a build dependency, but Build-Depends "
                            "does not name it")

    used = linked_files(build_dir) | included_files(build_dir)
    if not used:
        problems.append(f"{build_dir} shows no linked library and no system header: is it a finished build?")
    by_package = collections.defaultdict(list)
    for path, package in owners(sorted(used)).items():
        by_package[package].append(path)
    for package, paths in sorted(by_package.items(), key=lambda kv: kv[0] or ""):
        if package is None:
            problems.append(f"the build uses {', '.join(paths)}, which no installed package holds")
        elif package not in listed and not TOOLCHAIN_RUNTIME.match(package):
            problems.append(f"the build uses {paths[0]} from {package}, which packaging/dependencies.txt does "
                            "not list")

    for problem in problems:
        print("FAIL:", problem)
    print(f"{len(used)} files the build uses checked against {len(listed)} listed packages and "
          f"{len(build_depends)} Build-Depends")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

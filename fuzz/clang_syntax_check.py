#!/usr/bin/python3
"""Checks that clang accepts every source the fuzz targets are built from, as scripts/fuzz.sh builds them.

clang_syntax_check.py BUILD_DIR JOBS TARGET...
    Takes the object files that the TARGETs (this build's replay programs of the fuzz targets) are made of, with
    ninja's list of their inputs, and compiles each one's source with clang++ -fsyntax-only and the flags of this
    build's compile commands. The fuzz build compiles the same sources with clang: what clang refuses there stops
    it, whatever this build's compiler accepts.

Exit code 0 when clang accepted every source; 1 with clang's errors on standard error.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def objects_of(build_dir, targets):
    listed = subprocess.run(["ninja", "-C", build_dir, "-t", "inputs"] + targets, check=True,
                            capture_output=True, text=True).stdout.split()
    return {os.path.normpath(os.path.join(build_dir, path)) for path in listed if path.endswith(".o")}


def syntax_only(command):
    """The compile command with clang++ in place of the compiler and no object file written."""
    words = shlex.split(command)
    checked = ["clang++", "-fsyntax-only"]
    skip = False
    for word in words[1:]:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word not in ("-c", "-Werror"):  # the fuzz build keeps clang's warnings as warnings
            checked.append(word)
    return checked


def output_of(entry):
    words = shlex.split(entry["command"])
    return os.path.normpath(os.path.join(entry["directory"], words[words.index("-o") + 1]))


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir, jobs, targets = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    wanted = objects_of(build_dir, targets)
    with open(os.path.join(build_dir, "compile_commands.json")) as file:
        entries = [entry for entry in json.load(file) if output_of(entry) in wanted]
    # A source built into several targets with the same flags is checked once.
    checks = {}
    for entry in entries:
        command = syntax_only(entry["command"])
        checks.setdefault(tuple(command), entry)
    if not checks:
        print("no compile command for the fuzz targets' objects in %s" % build_dir, file=sys.stderr)
        return 1

    def check(command):
        entry = checks[command]
        done = subprocess.run(list(command), cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], done.returncode, done.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, code, errors in pool.map(check, checks):
            if code != 0:
                failed += 1
                print("clang++ refuses %s:\n%s" % (source, errors), file=sys.stderr)
    print("%d sources checked with clang++, %d refused" % (len(checks), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

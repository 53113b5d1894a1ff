#!/usr/bin/env python3
"""Compiles every C and C++ file of a configured CMake tree for its diagnostics only.

    compile-check.py BUILD_DIR [--jobs N] [--skip TARGET ...]

Each entry of BUILD_DIR/compile_commands.json runs as the build would run it,
with its output dropped for -fsyntax-only: the compiler's front end reports
every error and warning (and -Werror fails the file) in a third of a full
optimised build's time. `make test` checks the shipped tree with it, so an
error only GCC sees fails the tests, not `make run`.

Files compiled with the same options share a precompiled header of the
headers nearly every file includes (BUILD_DIR/generated/precompiled_headers.txt,
the test tree's own list), so those are parsed once per set of options rather
than once per file. --skip leaves out the files of a target (by its object
folder, CMakeFiles/TARGET.dir). Prints the failing files' diagnostics and exits 1 when any
file fails.
"""
import argparse
import hashlib
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SOURCE_ENDINGS = ('.c', '.cc', '.cpp', '.cxx')
CXX_ENDINGS = ('.cc', '.cpp', '.cxx')
# A header is worth precompiling for a set of options that this many files share.
PCH_MIN_FILES = 3


def options_of(entry):
    """The entry's compiler and options, without its source, output and dependency file."""
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if arg in ('-c', '-MD', '-MMD'):
            continue
        kept.append(arg)
    source = entry['file']
    return [a for a in kept if a != source and os.path.join(entry['directory'], a) != source]


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument('build_dir')
    parser.add_argument('--jobs', type=int, default=os.cpu_count() or 1)
    parser.add_argument('--skip', action='append', default=[], metavar='TARGET')
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    jobs = args.jobs
    skipped = tuple(f'CMakeFiles/{t}.dir/' for t in args.skip)
    with open(os.path.join(build_dir, 'compile_commands.json')) as f:
        entries = [e for e in json.load(f) if e['file'].endswith(SOURCE_ENDINGS)
                   and not any(s in e.get('command', ' '.join(e.get('arguments', []))) for s in skipped)]
    headers_file = os.path.join(build_dir, 'generated', 'precompiled_headers.txt')
    headers = []
    if os.path.exists(headers_file):
        with open(headers_file) as f:
            headers = [line.strip() for line in f if line.strip()]

    groups = {}
    for entry in entries:
        options = options_of(entry)
        key = (entry['directory'], tuple(options)) if entry['file'].endswith(CXX_ENDINGS) else None
        groups.setdefault(key, []).append((entry, options))

    pch_dir = os.path.join(build_dir, 'compile-check')
    os.makedirs(pch_dir, exist_ok=True)

    def precompile(key):
        directory, options = key
        name = hashlib.sha1(repr(key).encode()).hexdigest()[:16]
        header = os.path.join(pch_dir, f'{name}.hpp')
        with open(header, 'w') as f:
            for h in headers:
                f.write(f'#include {h}\n' if h.startswith('<') else f'#include "{h}"\n')
        code, _ = run(list(options) + ['-x', 'c++-header', header, '-o', header + '.gch'], directory)
        return header if code == 0 else None

    shared = [k for k, members in groups.items() if k is not None and headers and len(members) >= PCH_MIN_FILES]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        pch = dict(zip(shared, pool.map(precompile, shared)))

    work = []
    for key, members in groups.items():
        for entry, options in members:
            command = list(options)
            if pch.get(key):
                # -Winvalid-pch: a header GCC cannot take is a failure to see, not a silent slow path.
                command += ['-include', pch[key], '-Winvalid-pch']
            work.append((entry['file'], command + ['-fsyntax-only', entry['file']], entry['directory']))

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for (path, _, _), (code, output) in zip(work, pool.map(lambda w: run(w[1], w[2]), work)):
            if code != 0:
                failed += 1
                print(f'compile-check: {path} failed', flush=True)
            if output.strip():
                print(output, end='' if output.endswith('\n') else '\n', flush=True)
    print(f'compile-check: {len(work) - failed} of {len(work)} files compile cleanly')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Compiles every C and C++ file of a configured CMake tree for its diagnostics only.

    compile-check.py BUILD_DIR [JOBS]

Each entry of BUILD_DIR/compile_commands.json runs as the build would run it,
with its output dropped for -fsyntax-only: the compiler's front end reports
every error and warning (and -Werror fails the file) in a third of a full
optimised build's time. `make test` checks the shipped tree with it, so an
error only GCC sees fails the tests, not `make run`. Prints the failing
files' diagnostics and exits 1 when any file fails.
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SOURCE_ENDINGS = ('.c', '.cc', '.cpp', '.cxx')


def check_command(entry):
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
    return kept + ['-fsyntax-only']


def run(entry):
    result = subprocess.run(check_command(entry), cwd=entry['directory'], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    return entry['file'], result.returncode, result.stdout


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build_dir = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) == 3 else os.cpu_count() or 1
    with open(os.path.join(build_dir, 'compile_commands.json')) as f:
        entries = [e for e in json.load(f) if e['file'].endswith(SOURCE_ENDINGS)]
    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, code, output in pool.map(run, entries):
            if code != 0:
                failed += 1
                print(f'compile-check: {path} failed', flush=True)
            if output.strip():
                print(output, end='' if output.endswith('\n') else '\n', flush=True)
    print(f'compile-check: {len(entries) - failed} of {len(entries)} files compile cleanly')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

"""Runs clang-tidy over our own translation units, remembering clean verdicts.

Usage: tidy.py COMPILE_COMMANDS CACHE_DIR (scripts/check-style calls it from the repository root).
Generated code and the fuzzers (built by clang with flags of their own) stay out. A unit found
clean is recorded under a digest of its preprocessed text, its command and .clang-tidy, so it is
analysed again only when something it sees has changed.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys


def preprocess_command(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-c", "-MD", "-MMD"):
            out.append(arg)
    return out + ["-E", "-P"]


# Folders whose headers are ours: clang-tidy reports what it finds in them too. Generated headers
# (under build/) and those of the system stay out.
OWN_FOLDERS = "api|base|bench|cmd|config|docs|fuzz|internal|tests|tools|ydb|zeduve"


def main(database, cache):
    clone = os.getcwd()
    root = clone + "/"
    header_filter = f"--header-filter=^{re.escape(root)}({OWN_FOLDERS})/"
    config = open(".clang-tidy", "rb").read() + b"\0" + OWN_FOLDERS.encode()
    build_dir = os.path.dirname(os.path.abspath(database))

    def check(entry):
        unit = entry["file"][len(root):]
        # The preprocessed text stands for the file and every header it includes. It and the
        # command lose the clone's own path (__FILE__ expands to it, -I names it without the
        # trailing slash), so that every clone on a machine shares the verdicts.
        text = subprocess.run(preprocess_command(entry), cwd=entry["directory"],
                              capture_output=True).stdout.replace(clone.encode(), b"")
        command = entry.get("command", " ".join(entry.get("arguments", [])))
        command = command.replace(clone, "").encode()
        digest = hashlib.sha256(text + b"\0" + command + b"\0" + config).hexdigest()
        verdict = os.path.join(cache, digest + ".ok")
        if os.path.exists(verdict):
            return unit, None
        run = subprocess.run(
            ["clang-tidy", "--quiet", header_filter, "-p", build_dir, entry["file"]],
            capture_output=True, text=True)
        if run.returncode != 0:
            return unit, run.stdout + run.stderr
        open(verdict, "w").close()
        return unit, None

    entries = [e for e in json.load(open(database))
               if e["file"].startswith(root) and "/build/" not in e["file"]
               and "/fuzz/" not in e["file"]]
    print(f"check-style: clang-tidy over {len(entries)} translation units", flush=True)
    faults = 0
    # One clang-tidy per CPU this process may run on (a CPU set or a container may allow fewer
    # than the machine has): more only share the same CPUs and hold more memory.
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        for unit, report in pool.map(check, entries):
            if report:
                faults += 1
                print(f"check-style: clang-tidy found faults in {unit}:\n{report}",
                      file=sys.stderr, flush=True)
    if faults:
        sys.exit(f"check-style: {faults} translation units need mending (see above)")
    print("check-style: clean")


if __name__ == "__main__":
    main(*sys.argv[1:])

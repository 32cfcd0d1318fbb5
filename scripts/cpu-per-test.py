#!/usr/bin/env python3
"""What each test costs in CPU time, run alone: the full run is bound by the two cores, so the
CPU-seconds a case burns (its own, the virtual device's thread and the tools it starts) are
what it adds to the run, not its wall time.

    scripts/cpu-per-test.py [BUILD] [-R REGEX] [-L LABEL]

Runs the selected tests of BUILD (default build) one after the other with ctest's command,
environment and working directory, and prints "cpu_seconds wall_seconds status name", the most
costly first. The machine should be otherwise idle.
"""
import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import time


def selected_tests(build, regex, label):
    command = ["ctest", "--test-dir", build, "--show-only=json-v1"]
    if regex:
        command += ["-R", regex]
    if label:
        command += ["-L", label]
    listing = json.loads(subprocess.run(command, check=True, capture_output=True).stdout)
    for test in listing["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        yield test["name"].split("  #")[0], test["command"], properties


# Started in the background, a shell's commands ignore Ctrl-C, and so would the tools the
# interrupt cases signal.
def default_interrupt():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_alone(command, properties):
    environment = dict(os.environ)
    for assignment in properties.get("ENVIRONMENT", []):
        key, value = assignment.split("=", 1)
        environment[key] = value
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    status = subprocess.run(command, cwd=properties.get("WORKING_DIRECTORY", "."),
                            env=environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=default_interrupt).returncode
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall, status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("-R", dest="regex")
    parser.add_argument("-L", dest="label")
    arguments = parser.parse_args()
    rows = []
    for name, command, properties in selected_tests(arguments.build, arguments.regex,
                                                    arguments.label):
        cpu, wall, status = run_alone(command, properties)
        print(f"{cpu:7.1f} {wall:7.1f} {status:3d} {name}", file=sys.stderr, flush=True)
        rows.append((cpu, wall, status, name))
    rows.sort(reverse=True)
    for cpu, wall, status, name in rows:
        print(f"{cpu:7.1f} {wall:7.1f} {status:3d} {name}")
    print(f"{sum(r[0] for r in rows):7.1f} {sum(r[1] for r in rows):7.1f}     in all")


if __name__ == "__main__":
    main()

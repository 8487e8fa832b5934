#!/usr/bin/python3
"""The tray item under menus of many bots: main-thread time of applying one state.

  /usr/bin/python3 bench/tray_bench.py [build-dir] [COUNT...]    (default counts 100 1000 10000)

Runs build/bench/vantel_bench_tray on an Xvfb display with a private session bus and
the stand-in panel of the end-to-end tests (tests/e2e/sni_watcher.py), so the item is
registered and its menu exported over dbusmenu as on a desktop. For every count and case
it prints the median over the repeats (VANTEL_BENCH_REPEATS, 5 by default) of the wall
time until the loop is idle and of the main thread's CPU time, which also covers a
panel's read of the whole menu after the change.
"""
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import sni_watcher  # noqa: E402
from harness import Desktop  # noqa: E402


def main():
    args = sys.argv[1:]
    build = args.pop(0) if args and not args[0].isdigit() else os.path.join(HERE, "..", "build")
    counts = args or ["100", "1000", "10000"]
    program = os.path.join(build, "bench", "vantel_bench_tray")
    desktop = Desktop()
    watcher = None
    try:
        watcher = sni_watcher.Watcher(desktop.bus_address)
        env = dict(desktop.env, VANTEL_BENCH_REPEATS=os.environ.get("VANTEL_BENCH_REPEATS", "5"))
        proc = subprocess.Popen([program] + counts, env=env, stdout=subprocess.PIPE, text=True)
        print("%7s  %-16s %12s %12s %12s" % ("bots", "case", "wall ms", "cpu ms", "cpu max ms"))
        for line in proc.stdout:
            row = json.loads(line)
            print("%7d  %-16s %12.1f %12.1f %12.1f" % (row["bots"], row["case"], statistics.median(row["wall_ms"]),
                                                     statistics.median(row["cpu_ms"]), max(row["cpu_ms"])),
                  flush=True)
        if proc.wait() != 0:
            sys.exit("vantel_bench_tray failed with status %d" % proc.returncode)
        if watcher.count("registered") < 1:
            sys.exit("the item never registered with the stand-in panel")
    finally:
        if watcher:
            watcher.close()
        desktop.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# Two builds' frame grabs side by side: each run of one is followed by a run of
# the other (the order swapped every round), so that a burst of load on a
# shared machine falls on both alike. On 2 and 8 cores (taskset), 2 warm-up
# rounds, then RUNS; prints and appends to OUT one line per grab and core
# count: medians in ms before and after, their ratio, peak memory in MiB
# (median of 5 runs of /usr/bin/time), whether the two PNGs are the same bytes,
# and the load average before and after.
#
#   bench/grab-ab.py BEFORE AFTER OUT RUNS NAME=MOVIE@SECONDS...
#
# BEFORE and AFTER are Fetchstamp executables (each with its own module).
import filecmp
import os
import statistics
import subprocess
import sys
import time


def peak_mib(cmd):
    runs = []
    for _ in range(5):
        r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, capture_output=True, text=True)
        runs.append(int(r.stderr.strip().splitlines()[-1]))
    return statistics.median(runs) / 1024


def main():
    before, after, out, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    for row in sys.argv[5:]:
        name, rest = row.split("=", 1)
        movie, seconds = rest.rsplit("@", 1)
        for cores in (2, 8):
            pin = ["taskset", "-c", f"0-{cores - 1}"]
            cmds = {k: pin + [fs, "-framegrab", movie, seconds, f"ab-{name}-{k}.png"]
                    for k, fs in (("before", before), ("after", after))}
            times = {"before": [], "after": []}
            load = os.getloadavg()[0]
            for r in range(runs + 2):
                for k in ("before", "after") if r % 2 == 0 else ("after", "before"):
                    png = cmds[k][-1]
                    if os.path.exists(png):
                        os.remove(png)  # a new file each run, as a batch writes
                    start = time.perf_counter()
                    subprocess.run(cmds[k], check=True)
                    if r >= 2:
                        times[k].append((time.perf_counter() - start) * 1000)
            same = filecmp.cmp(cmds["before"][-1], cmds["after"][-1], shallow=False)
            b, a = statistics.median(times["before"]), statistics.median(times["after"])
            line = (f"{name}\t{cores}\t{b:.1f}\t{a:.1f}\t{a / b:.2f}\t{peak_mib(cmds['before']):.0f}\t"
                    f"{peak_mib(cmds['after']):.0f}\tsame={same}\tload={load:.1f}-{os.getloadavg()[0]:.1f}")
            print(line, flush=True)
            with open(out, "a") as f:
                f.write(line + "\n")


main()

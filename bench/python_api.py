#!/usr/bin/python3
"""The Python module against the program, for bench/run: a markdown section on
standard output, and one verdict line per budget row ("pass" or "miss: ...")
appended to the file given by --verdicts.

    bench/python_api.py --fetchstamp BUILD/fetchstamp/Fetchstamp --verdicts FILE NAME=MOVIE...

The first movie is the one asked 100,000 times. Run with PYTHONPATH at the
build tree's python/ folder.
"""

import argparse
import os
import statistics
import subprocess
import time

import numpy

import fetchstamp

TIMES = 100_000
PROCESS_SAMPLE = 1_000


def spawn_seconds(argv):
    """One process, started as hyperfine -N starts it (no shell), to its exit."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
        os.waitpid(pid, 0)
        return time.perf_counter() - start


def ms(seconds):
    v = seconds * 1000
    return f"{v:.2f} ms" if v < 10 else f"{v:.1f} ms" if v < 1000 else f"{v:.0f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fetchstamp", required=True)
    parser.add_argument("--verdicts", required=True)
    parser.add_argument("movies", nargs="+", help="NAME=PATH")
    args = parser.parse_args()
    movies = [m.split("=", 1) for m in args.movies]
    verdicts = []

    def verdict(ok, row):
        verdicts.append("pass" if ok else f"miss: {row}")
        return "pass" if ok else "**miss**"

    print("## The Python module against the program")
    print()
    print(f"`import fetchstamp` from the build tree, Debian's /usr/bin/python3 {os.sys.version.split()[0]}, "
          f"NumPy {numpy.__version__}, one process (bench/python_api.py).")
    print()

    # qt2tc over one array, against a process per time.
    name, path = movies[0]
    with fetchstamp.open(path) as movie:
        end = movie.duration / movie.time_scale
        times = numpy.linspace(0, end, TIMES)
        movie.qt2tc(times[:1000])  # the tables read once, as any later call finds them
        runs = []
        for _ in range(7):
            start = time.perf_counter()
            answers = movie.qt2tc(times)
            runs.append(time.perf_counter() - start)
        vector = statistics.median(runs)
        assert len(answers) == TIMES and None not in answers
    sample = numpy.linspace(0, end, PROCESS_SAMPLE)
    spawned = [spawn_seconds([args.fetchstamp, "-qt2tc", path, repr(float(t))]) for t in sample]
    per_process = statistics.median(spawned)
    processes = per_process * TIMES
    speedup = processes / vector
    print(f"### qt2tc over {TIMES:,} times on {name}")
    print()
    print(f"Budget: the module's one call at least 100 × faster than {TIMES:,} \"-qt2tc\" processes. The processes "
          f"are estimated: {PROCESS_SAMPLE:,} of them, spread over the movie, started one after another without a "
          f"shell (posix_spawn, as hyperfine -N does), their median × {TIMES:,}.")
    print()
    print("| command | per time | 100,000 times | × faster than the processes | budget |")
    print("| --- | --: | --: | --: | --- |")
    print(f"| `Fetchstamp -qt2tc`, a process per time | {ms(per_process)} (min {ms(min(spawned))}, max "
          f"{ms(max(spawned))}) | {processes:.1f} s (estimated) | 1 | reference |")
    ok = verdict(speedup >= 100, f"qt2tc over {TIMES:,} times: {speedup:.0f} × the processes")
    print(f"| `movie.qt2tc(array)`, one call | {vector / TIMES * 1e6:.2f} µs | {ms(vector)} (median of 7, "
          f"{ms(min(runs))}–{ms(max(runs))}) | {speedup:.0f} | {ok} |")
    print()

    # Open and tcproperties from Python, against the program through subprocess.
    print("### open and tcproperties, against the program through subprocess")
    print()
    print("Budget: `fetchstamp.open(path).tcproperties()` at most 2 × `subprocess.run([Fetchstamp, "
          "\"-tcproperties\", path], capture_output=True)`, both from the same Python; medians of 200 calls, "
          "side by side.")
    print()
    print("| input | prints | subprocess | module | module / subprocess | budget |")
    print("| --- | --- | --: | --: | --: | --- |")
    for name, path in movies:
        cli, module = [], []
        for _ in range(200):
            start = time.perf_counter()
            run = subprocess.run([args.fetchstamp, "-tcproperties", path], capture_output=True, check=False)
            cli.append(time.perf_counter() - start)
            start = time.perf_counter()
            try:
                with fetchstamp.open(path) as movie:
                    answer = movie.tcproperties()
            except fetchstamp.Error as e:
                answer = f"ERROR {e.code}"
            module.append(time.perf_counter() - start)
        assert answer == run.stdout.decode(), (name, answer, run.stdout)
        c, m = statistics.median(cli), statistics.median(module)
        ok = verdict(m <= 2 * c, f"open+tcproperties on {name}: {m / c:.2f} × subprocess")
        print(f"| {name} | {answer} | {ms(c)} | {ms(m)} | {m / c:.3f} | {ok} |")
    print()
    with open(args.verdicts, "a") as f:
        f.writelines(v + "\n" for v in verdicts)


if __name__ == "__main__":
    main()

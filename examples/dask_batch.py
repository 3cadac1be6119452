#!/usr/bin/python3
"""The timecode of many movies at once, spread over Dask workers.

Each movie is opened once by a worker, which answers its properties and its
timecode map; one JSON line per movie is printed, in the order given:

    {"path": "a.mov", "tcproperties": "25.00 NDF 10:00:00:00 10:00:09:24",
     "timecode_map": {"movie": {...}, "timecode_tracks": [...]}}

A failure is what Fetchstamp would print for it ("ERROR 3" in place of the
properties of a movie without a timecode track, "ERROR 2" in both for a file
that is no movie).

On this machine, a LocalCluster of worker processes:

    examples/dask_batch.py --workers 4 /archive/*.mov

Across machines, with a scheduler started by `dask-scheduler` and a
`dask-worker tcp://HOST:8786` on each machine (each with python3-fetchstamp
installed and the movies at the same paths):

    examples/dask_batch.py --scheduler tcp://HOST:8786 /archive/*.mov
"""

import argparse
import json
import sys

import fetchstamp


def describe(path):
    """What a worker answers for one movie (a plain dict, cheap to send back)."""
    try:
        movie = fetchstamp.open(path)
    except fetchstamp.Error as e:
        return {"path": path, "tcproperties": f"ERROR {e.code}", "timecode_map": f"ERROR {e.code}"}
    with movie:
        try:
            properties = movie.tcproperties()
        except fetchstamp.Error as e:
            properties = f"ERROR {e.code}"
        return {"path": path, "tcproperties": properties, "timecode_map": movie.timecode_map()}


def describe_all(client, paths):
    """describe() of every path on the client's workers, in the order given."""
    # pure=False: a file may change between two runs, so no answer is reused.
    return client.gather(client.map(describe, paths, pure=False))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("movies", nargs="+", help="movie files")
    parser.add_argument("--scheduler", help="address of a running scheduler (tcp://HOST:8786)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of a LocalCluster (default 2)")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        # On the loopback address: the workers serve this machine alone.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    try:
        for answer in describe_all(client, args.movies):
            print(json.dumps(answer))
    finally:
        client.close()
        if cluster:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

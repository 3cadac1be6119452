"""examples/dask_batch.py on a LocalCluster of two worker processes, each
answer checked against the program's for the same movie."""

import json
import os

import pytest
from dask.distributed import Client, LocalCluster

import dask_batch
from conftest import FETCHSTAMP, MOVIES, cli


def printed(path, mode):
    status, text = cli(mode, path)
    return text if status == 0 else f"ERROR {status}"


def test_batch_over_many_movies_answers_as_the_program(tmp_path):
    # Links to every fixture, twice over, and a file that is no movie.
    paths = []
    for i in range(2):
        for movie in MOVIES:
            link = tmp_path / f"{i}-{movie.name}"
            link.symlink_to(movie)
            paths.append(str(link))
    (tmp_path / "text.mov").write_text("no movie\n")
    paths.append(str(tmp_path / "text.mov"))
    assert len(paths) >= 50

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        # Every worker imports the module where this process found it.
        assert all(p == os.path.dirname(__import__("fetchstamp").__file__)
                   for p in client.run(lambda: os.path.dirname(__import__("fetchstamp").__file__)).values())
        answers = dask_batch.describe_all(client, paths)

    has_map = cli("-tcmap", paths[0])[0] != 1
    assert [a["path"] for a in answers] == paths
    for answer in answers:
        path = answer["path"]
        assert answer["tcproperties"] == printed(path, "-tcproperties"), path
        if has_map:
            want = printed(path, "-tcmap")
            assert answer["timecode_map"] == (json.loads(want) if not want.startswith("ERROR") else want), path
    assert answers[-1]["timecode_map"] == "ERROR 2"

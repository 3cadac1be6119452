"""What the Python tests share: the program to compare with, and the movies."""

import os
import pathlib
import subprocess

import pytest

FIXTURES = pathlib.Path(os.environ["FIXTURE_DIR"])
SAMPLE = pathlib.Path(os.environ["SAMPLE_DIR"]) / "sample.mov"
FETCHSTAMP = os.environ["FETCHSTAMP_BIN"]

# Every movie from other writers, those without a timecode track among them.
MOVIES = sorted(
    [p for p in FIXTURES.rglob("*") if p.suffix in (".mov", ".mp4")] + [SAMPLE]
)


def cli(*args):
    """What Fetchstamp answers: (0, text) or (code, None) for "ERROR code"."""
    run = subprocess.run([FETCHSTAMP, *map(os.fsencode, args)], capture_output=True, check=False)
    out = run.stdout.decode()
    if run.returncode != 0:
        assert out == f"ERROR {run.returncode}", (args, out)
        return run.returncode, None
    return 0, out


def call(method, *args):
    """The module's answer in the same shape as cli()."""
    import fetchstamp

    try:
        return 0, method(*args)
    except fetchstamp.Error as e:
        return e.code, None


@pytest.fixture(params=MOVIES, ids=lambda p: p.name)
def movie_path(request):
    return request.param

"""Grabs from Python are the program's: the same pixels, the same files, the same codes."""

import fcntl
import os
import select
import struct
import subprocess
import threading
import zlib

import numpy
import pytest

import fetchstamp
from conftest import FETCHSTAMP, FIXTURES, SAMPLE, call, cli

# 8-bit and deep sources, with alpha and without, with a timecode track and without.
GRAB_MOVIES = [
    SAMPLE,
    FIXTURES / "grab-colour-qtrle.mov",
    FIXTURES / "grab-colour-mjpeg.mov",
    FIXTURES / "grab-tall-h264.mov",
    FIXTURES / "grab-2997df.mov",
    FIXTURES / "grab-colour-prores.mov",
    FIXTURES / "grab-prores.mov",
    FIXTURES / "grab-prores4444.mov",
]
# Seconds as a number or as the program's argument (the end, past it and
# before the start clamped; text read as "-qt2tc" reads it).
SECONDS = [0, 0.5, "0.5", b"1.04", -1.0, 1e9, float("nan"), float("inf"), "garbage"]


def read_png(path):
    """A PNG's pixels, height x width x channels, in the machine's byte order."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, compressed = 8, b""
    while True:
        length, kind = struct.unpack(">I4s", data[at : at + 8])
        body = data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
        at += 12 + length
    assert colour in (2, 6) and depth in (8, 16) and interlace == 0
    channels = 3 if colour == 2 else 4
    step = channels * depth // 8  # bytes a pixel
    stride = width * step
    raw = zlib.decompress(compressed)
    assert len(raw) == height * (stride + 1)
    rows, above = bytearray(), bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = above[i], above[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            else:
                assert kind == 0, kind
        rows += line
        above = line
    big = numpy.frombuffer(bytes(rows), dtype=">u2" if depth == 16 else "u1")
    return big.astype(numpy.uint16 if depth == 16 else numpy.uint8).reshape(height, width, channels)


def program_png(tmp_path, mode, movie, argument):
    """The PNG Fetchstamp saves, or its code."""
    out = tmp_path / f"program{mode}.png"
    out.unlink(missing_ok=True)
    status, _ = cli(mode, movie, argument, out)
    return status, out


def seconds_arg(x):
    """The program's argument for seconds given to the module."""
    if isinstance(x, (str, bytes)):
        return x
    if x != x:
        return "nan"
    return "1e999" if x == float("inf") else repr(x)


@pytest.mark.parametrize("path", GRAB_MOVIES, ids=lambda p: p.name)
def test_grab_is_the_frame_the_program_saves(path, tmp_path):
    mine = tmp_path / "module.png"
    with fetchstamp.open(path) as movie:
        end = movie.duration / movie.time_scale
        for seconds in SECONDS + [end, end / 3]:
            status, saved = program_png(tmp_path, "-framegrab", path, seconds_arg(seconds))
            assert status == 0, seconds
            pixels = read_png(saved)
            image = movie.grab(seconds)
            assert image.dtype == pixels.dtype and image.shape == pixels.shape, seconds
            assert numpy.array_equal(image, pixels), seconds
            movie.grab_png(seconds, mine)
            assert mine.read_bytes() == saved.read_bytes(), seconds
        # At each timecode the movie shows, where it has a timecode track.
        if cli("-tcproperties", path)[0] == 0:
            for tc in {movie.qt2tc(t) for t in numpy.linspace(0, end, 5)}:
                status, saved = program_png(tmp_path, "-tcgrab", path, tc)
                assert status == 0, tc
                assert numpy.array_equal(movie.grab_at_timecode(tc), read_png(saved)), tc
                movie.grab_png_at_timecode(tc, mine)
                assert mine.read_bytes() == saved.read_bytes(), tc
    # The array owns its pixels: the movie closed, they stay.
    kept = image.copy()
    del movie
    assert numpy.array_equal(image, kept) and image.flags.writeable


def test_deep_and_alpha_sources_keep_their_samples():
    # What the PNG holds: 16 bits a sample from 10- and 12-bit ProRes, alpha
    # only where the source has it; the values use more than 8 bits.
    for name, channels, dtype in [
        ("grab-colour-qtrle.mov", 3, numpy.uint8),
        ("grab-colour-prores.mov", 3, numpy.uint16),
        ("grab-prores4444.mov", 4, numpy.uint16),
    ]:
        with fetchstamp.open(FIXTURES / name) as movie:
            image = movie.grab(0)
        assert image.shape[2] == channels and image.dtype == dtype, name
        if dtype == numpy.uint16:
            assert numpy.any(image & 0xFF) and numpy.any(image >> 8), name


def test_failures_raise_the_programs_codes(tmp_path):
    sound, truncated = FIXTURES / "grab-sound.mov", FIXTURES / "grab-truncated.mov"
    qtrle = FIXTURES / "grab-colour-qtrle.mov"  # a picture, no timecode track
    cases = [
        # (movie, the program's mode, its argument)
        (sound, "-framegrab", "0"),  # no video track
        (truncated, "-framegrab", "2"),  # the frame's samples cut off
        (sound, "-tcgrab", "00:00:00:00"),  # no timecode track: 3 before 6
        (qtrle, "-tcgrab", "00:00:00:00"),
        (SAMPLE, "-tcgrab", "garbage"),
        (SAMPLE, "-tcgrab", "10:61:00:00"),
        (SAMPLE, "-tcgrab", "11:00:00:00"),
        (truncated, "-tcgrab", "00:00:02:00"),
    ]
    classes = {3: fetchstamp.NoTimecodeError, 4: fetchstamp.BadTimecodeError,
               5: fetchstamp.OutOfRangeError, 6: fetchstamp.NoPictureError}
    out = tmp_path / "out.png"
    for path, mode, argument in cases:
        want, _ = program_png(tmp_path, mode, path, argument)
        assert want in classes, (path.name, mode, argument)
        with fetchstamp.open(path) as movie:
            if mode == "-framegrab":
                calls = [(movie.grab, (argument,)), (movie.grab_png, (argument, out))]
            else:
                calls = [(movie.grab_at_timecode, (argument,)), (movie.grab_png_at_timecode, (argument, out))]
            for method, args in calls:
                with pytest.raises(fetchstamp.Error) as raised:
                    method(*args)
                assert type(raised.value) is classes[want] and raised.value.code == want, (path.name, argument)
                assert not out.exists()


def test_saves_under_the_programs_output_rules(tmp_path):
    own = tmp_path / "own.mov"
    own.write_bytes(SAMPLE.read_bytes())
    (tmp_path / "link.png").symlink_to(own)
    os.link(own, tmp_path / "hard.png")
    kept = tmp_path / "kept.png"
    kept.write_bytes(b"what was there")
    with fetchstamp.open(own) as movie:
        # Never over the movie itself, however named; nothing left half written.
        names = [own, f"{tmp_path}/./own.mov", tmp_path / "link.png", tmp_path / "hard.png", tmp_path / "no" / "x.png"]
        for path in names:
            assert call(movie.grab_png, 1.0, path)[0] == 6 == cli("-framegrab", own, "1.0", path)[0], path
        assert own.read_bytes() == SAMPLE.read_bytes()
        movie.grab_png(1.0, os.fsencode(kept))
    assert kept.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hard.png", "kept.png", "link.png", "own.mov"]


def test_arguments_of_the_wrong_type():
    with fetchstamp.open(SAMPLE) as movie:
        for method, argument in [(movie.grab, None), (movie.grab, [1.0]),
                                 (movie.grab_at_timecode, 5), (movie.grab_at_timecode, None)]:
            with pytest.raises(TypeError):
                method(argument)
    with pytest.raises(ValueError):
        movie.grab(0)


def test_threads_grab_at_once():
    paths = GRAB_MOVIES[:4]
    times = [0, 0.3, 0.9, 1.5]
    want = {}
    for path in paths:
        with fetchstamp.open(path) as movie:
            want[path] = [movie.grab(t) for t in times]
    shared = fetchstamp.open(SAMPLE)
    start = threading.Barrier(8)
    failures = []

    def work(path, movie):
        start.wait()
        try:
            for _ in range(5):
                for t, image in zip(times, want[path]):
                    assert numpy.array_equal(movie.grab(t), image), (path.name, t)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    # A movie each, and four threads sharing one, which take turns.
    jobs = [(p, fetchstamp.open(p)) for p in paths] + [(SAMPLE, shared)] * 4
    threads = [threading.Thread(target=work, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures


def test_the_interpreter_runs_while_a_grab_waits(tmp_path):
    # A grab saving into a pipe that this thread reads: it cannot end before
    # this thread reads, which it can only while the grab lets the interpreter
    # go; another movie grabs meanwhile. Should the grab keep the interpreter,
    # a helper drains the pipe after a while, so the test fails, not hangs.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(reader, True)
    # A writer of our own until the grab's has begun: no end of file before.
    ours = os.open(fifo, os.O_WRONLY)
    helper = subprocess.Popen(["sh", "-c", "sleep 20; exec cat >/dev/null"], stdin=reader)
    try:
        movie, other = fetchstamp.open(SAMPLE), fetchstamp.open(FIXTURES / "grab-prores.mov")
        failed = []

        def save():
            try:
                movie.grab_png(2.5, fifo)
            except Exception as e:  # noqa: BLE001 - reported below
                failed.append(e)

        writer = threading.Thread(target=save)
        writer.start()
        # The grab has begun writing, and waits for this thread.
        began = select.select([reader], [], [], 30)[0]
        os.close(ours)
        assert began and writer.is_alive() and not failed, "the grab held the interpreter's lock"
        assert other.grab(0.5).dtype == numpy.uint16
        assert writer.is_alive()
        piped = b""
        while chunk := os.read(reader, 65536):
            piped += chunk
        writer.join()
    finally:
        helper.kill()
        helper.wait()
        os.close(reader)
    assert not failed, failed
    movie.grab_png(2.5, tmp_path / "file.png")
    assert len(piped) > 4096 and piped == (tmp_path / "file.png").read_bytes()

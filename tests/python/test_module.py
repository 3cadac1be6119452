"""The module answers as the program does, one question or many at a time."""

import ast
import doctest
import fractions
import json
import os
import pathlib
import threading

import numpy
import pytest

import fetchstamp
from conftest import FIXTURES, MOVIES, SAMPLE, call, cli

SECONDS_TEXT = ["0", "0.5", "1.04", "-1", "1e9", "2.5abc", " 1.5", "nan", "", "0x10", "1e999"]
SECONDS = [0.0, -0.0, 0.04, 1 / 3, 2, 59.94, float("inf"), float("-inf")]
TIMECODES = ["", "garbage", "99:99:99:99", "23:59:59:29", "-00:00:01:00", "10:00:00:45", "1:2:3:4:5"]
CLASSES = {
    2: fetchstamp.NotAMovieError,
    3: fetchstamp.NoTimecodeError,
    4: fetchstamp.BadTimecodeError,
    5: fetchstamp.OutOfRangeError,
    6: fetchstamp.NoPictureError,
}


def seconds_arg(x):
    """The program's argument for a number: the same double back."""
    if x != x:
        return "nan"
    if x in (float("inf"), float("-inf")):
        return "1e999" if x > 0 else "-1e999"
    return repr(x)


def test_every_mode_answers_as_the_program(movie_path):
    with fetchstamp.open(movie_path) as movie:
        assert call(movie.tcproperties) == cli("-tcproperties", movie_path)
        end = movie.duration / movie.time_scale
        texts = SECONDS_TEXT + [repr(end), repr(end / 2)]
        for t in texts:
            assert call(movie.qt2tc, t) == cli("-qt2tc", movie_path, t), t
        for x in SECONDS + [end, end / 3]:
            assert call(movie.qt2tc, x) == cli("-qt2tc", movie_path, seconds_arg(x)), x
        # Timecodes the movie shows (first, last, some in between) and some it cannot.
        shown = [t for t in movie.qt2tc(texts) if t]
        status, properties = cli("-tcproperties", movie_path)
        if status == 0:
            shown += properties.split()[2:]
        for tc in TIMECODES + shown:
            assert call(movie.tc2qt, tc) == cli("-tc2qt", movie_path, tc), tc


def test_failures_raise_the_class_of_their_code(tmp_path):
    empty = tmp_path / "empty.mov"
    empty.write_bytes(b"")
    text = tmp_path / "text.mov"
    text.write_text("not a movie at all\n")
    for path in [tmp_path / "missing.mov", tmp_path, empty, text]:
        with pytest.raises(fetchstamp.NotAMovieError) as raised:
            fetchstamp.open(path)
        assert raised.value.code == 2 == cli("-tcproperties", path)[0]
    cases = [
        (fetchstamp.open(FIXTURES / "grab-sound.mov").tcproperties, (), 3),
        (fetchstamp.open(FIXTURES / "grab-sound.mov").qt2tc, (1.0,), 3),
        (fetchstamp.open(SAMPLE).tc2qt, ("garbage",), 4),
        (fetchstamp.open(SAMPLE).tc2qt, ("10:61:00:00",), 4),
        (fetchstamp.open(SAMPLE).tc2qt_exact, ("garbage",), 4),
        (fetchstamp.open(SAMPLE).tc2qt, ("11:00:00:00",), 5),
        (fetchstamp.open(SAMPLE).tc2qt_exact, ("11:00:00:00",), 5),
    ]
    for method, args, code in cases:
        with pytest.raises(fetchstamp.Error) as raised:
            method(*args)
        assert type(raised.value) is CLASSES[code] and raised.value.code == code, (method, args)
    for code, cls in CLASSES.items():
        assert issubclass(cls, fetchstamp.Error) and cls.code == code
    assert issubclass(fetchstamp.BadTimecodeError, ValueError)


def test_paths_as_the_file_system_spells_them(tmp_path):
    odd = tmp_path / os.fsdecode(b"caf\xe9 \xff.mov")  # bytes that are no UTF-8
    odd.write_bytes(SAMPLE.read_bytes())
    want = cli("-tcproperties", SAMPLE)[1]
    for path in [odd, str(odd), os.fsencode(odd)]:
        with fetchstamp.open(path) as movie:
            assert movie.tcproperties() == want
            assert movie.path == path


def test_many_at_once_equal_one_at_a_time():
    with fetchstamp.open(FIXTURES / "lqt-25-break.mov") as movie:
        end = movie.duration / movie.time_scale
        times = numpy.linspace(-1.0, end + 1.0, 997)
        one_by_one = [movie.qt2tc(float(t)) for t in times]
        assert movie.qt2tc(times) == one_by_one
        assert movie.qt2tc(list(times)) == one_by_one
        assert movie.qt2tc(times.astype(numpy.float32)) == [movie.qt2tc(float(t)) for t in times.astype(numpy.float32)]
        assert movie.qt2tc(numpy.arange(5)) == [movie.qt2tc(t) for t in range(5)]
        assert movie.qt2tc(numpy.array(["1.5", "2x"])) == [movie.qt2tc("1.5"), movie.qt2tc("2x")]
        assert movie.qt2tc([]) == [] and movie.qt2tc(numpy.array([])) == []
        assert movie.qt2tc(numpy.float64(1.5)) == movie.qt2tc(1.5) == movie.qt2tc(numpy.array(1.5))
        wanted = one_by_one[::50] + ["garbage", "23:00:00:00", "10:00:00:45"]
        answers = movie.tc2qt(wanted)
        for tc, got in zip(wanted, answers):
            assert got == call(movie.tc2qt, tc)[1], tc
        assert None in answers and movie.tc2qt(tuple(wanted)) == answers
    with fetchstamp.open(FIXTURES / "grab-sound.mov") as movie:
        assert movie.qt2tc(numpy.zeros(3)) == [None] * 3
    with fetchstamp.open(SAMPLE) as movie:
        with pytest.raises(ValueError):
            movie.qt2tc(numpy.zeros((2, 2)))
        with pytest.raises(TypeError):
            movie.qt2tc([1.0, None])
        with pytest.raises(TypeError):
            movie.tc2qt(["10:00:00:00", 5])


def test_exact_time_is_the_unit_the_program_prints():
    for path in MOVIES:
        with fetchstamp.open(path) as movie:
            if cli("-tcproperties", path)[0]:
                continue
            for tc in movie.qt2tc(numpy.linspace(0, movie.duration / movie.time_scale, 7)):
                if tc is None:
                    continue
                exact = movie.tc2qt_exact(tc)
                assert isinstance(exact, fractions.Fraction)
                assert (exact * movie.time_scale).denominator == 1
                # Six decimals of the exact unit, nearest or the microsecond above.
                printed = fractions.Fraction(movie.tc2qt(tc))
                assert abs(printed - exact) <= fractions.Fraction(1, 10**6), (path.name, tc)
    with fetchstamp.open(SAMPLE) as movie:
        assert movie.tc2qt_exact("10:00:02:12") == fractions.Fraction(62, 25)
        assert movie.tc2qt_exact(b"10:00:00:45") == fractions.Fraction(9, 5)  # shown as 10:00:01:20


def test_threads_share_one_movie():
    questions = [0.5 * i for i in range(12)]
    with fetchstamp.open(FIXTURES / "lqt-2997df-back.mov") as reference:
        want = (reference.qt2tc(questions), reference.tc2qt(reference.qt2tc(questions)), reference.tcproperties())
    # A fresh movie, so the threads race to read its tables first.
    movie = fetchstamp.open(FIXTURES / "lqt-2997df-back.mov")
    start = threading.Barrier(8)
    got, failures = [], []

    def work():
        start.wait()
        try:
            for _ in range(30):
                tcs = movie.qt2tc(questions)
                got.append((tcs, movie.tc2qt(tcs), movie.tcproperties()))
                movie.timecode_tracks
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert len(got) == 240 and all(g == want for g in got)
    movie.close()


def test_closed_movie_refuses_calls():
    with fetchstamp.open(SAMPLE) as movie:
        assert not movie.closed
    assert movie.closed and "closed" in repr(movie)
    for method, args in [(movie.qt2tc, (1,)), (movie.tc2qt, ("10:00:00:00",)), (movie.tcproperties, ())]:
        with pytest.raises(ValueError):
            method(*args)
    movie.close()  # again: nothing to do


def test_timecode_map_is_the_programs_document(movie_path):
    with fetchstamp.open(movie_path) as movie:
        document = movie.timecode_map()
        tracks = movie.timecode_tracks
    assert isinstance(document, dict) and isinstance(tracks, list)
    status, text = cli("-tcmap", movie_path)
    if status == 1:
        pytest.skip("this Fetchstamp has no -tcmap")
    assert document == json.loads(text)
    assert [t.track_id for t in tracks] == [t["track_id"] for t in document["timecode_tracks"]]


def test_map_types_have_the_members_of_the_document():
    members = {
        fetchstamp.TimecodeTrack: "track_id enabled used reel definition counting_rate first last segments error",
        fetchstamp.TimecodeDefinition: "time_scale frame_duration frames_per_second drop_frame wraps_24h negative counter",
        fetchstamp.TimecodeSegment: "start end first last first_frame last_frame",
    }
    for cls, names in members.items():
        for name in names.split():
            assert hasattr(cls, name), (cls, name)


def test_stubs_name_what_the_module_has():
    stub = ast.parse((pathlib.Path(fetchstamp.__file__).parent / "__init__.pyi").read_text())
    stubbed = {n.name: n for n in stub.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    assert set(stubbed) == set(fetchstamp.__all__)
    for name, node in stubbed.items():
        if isinstance(node, ast.ClassDef):
            real = {m for m in dir(getattr(fetchstamp, name)) if not m.startswith("_")}
            declared = {
                n.name if isinstance(n, ast.FunctionDef) else n.target.id
                for n in node.body
                if isinstance(n, ast.FunctionDef) or isinstance(n, ast.AnnAssign)
            }
            declared -= {"__enter__", "__exit__"}
            assert real - {"args", "with_traceback", "add_note"} <= declared, name


def test_readme_example_runs_as_shown(monkeypatch):
    readme = (FIXTURES.parent.parent / "README.md").read_text()
    blocks = [b.split("```", 1)[0] for b in readme.split("```pycon\n")[1:]]
    assert blocks
    monkeypatch.chdir(SAMPLE.parent)
    for block in blocks:
        test = doctest.DocTestParser().get_doctest(block, {}, "README.md", "README.md", 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test)
        assert runner.tries and runner.failures == 0


def test_a_file_cut_short_while_read_fails_as_the_program_does(tmp_path):
    """Cut short after the open: the map is "-tcmap"'s ERROR 2, the properties
    "-tcproperties"'s ERROR 3, never an answer made of zeros."""
    for name, read, code in (("map", lambda m: m.timecode_map(), 2),
                             ("tracks", lambda m: m.timecode_tracks, 2),
                             ("properties", lambda m: m.tcproperties(), 3)):
        path = tmp_path / f"{name}.mov"
        path.write_bytes(SAMPLE.read_bytes())
        with fetchstamp.open(path) as movie:
            os.truncate(path, 0)
            with pytest.raises(fetchstamp.Error) as failure:
                read(movie)
            assert failure.value.code == code, name

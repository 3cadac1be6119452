"""Timecode answers for QuickTime movies, exact to the frame.

Open a movie once and ask it what Fetchstamp's modes answer::

    import fetchstamp

    with fetchstamp.open("sample.mov") as movie:
        movie.tcproperties()          # '25.00 NDF 10:00:00:00 10:00:09:24'
        movie.qt2tc(2.5)              # '10:00:02:12'
        movie.tc2qt("10:00:02:12")    # '2.480000'
        movie.tc2qt_exact("10:00:02:12")  # Fraction(62, 25)
        movie.qt2tc([0, 1.5, 99])     # one call, one answer per time
        frame = movie.grab(2.5)       # the frame -framegrab saves, as a NumPy array
        movie.grab_png(2.5, "frame.png")

Every answer is the text the program prints for the same question. A failure
raises a subclass of fetchstamp.Error whose ``code`` is the program's exit
code: NotAMovieError (2), NoTimecodeError (3), BadTimecodeError (4, also a
ValueError), OutOfRangeError (5), NoPictureError (6).

A grab is an array of height x width x 3 samples (RGB; x 4, RGBA, where the
PNG "-framegrab" saves has alpha), uint8, or uint16 for deep sources: the
pixels of that PNG. Grabs need the picture module (fetchstamp-framegrab).

The movie is read and its frames decoded without the interpreter's lock, so
threads that read different movies run in parallel; a movie shared by
threads answers one call at a time (open it once per thread to grab from it
in parallel).
"""

from ._fetchstamp import (
    BadTimecodeError,
    Error,
    Movie,
    NoPictureError,
    NotAMovieError,
    NoTimecodeError,
    OutOfRangeError,
    TimecodeDefinition,
    TimecodeSegment,
    TimecodeTrack,
    open,
)

__all__ = [
    "BadTimecodeError",
    "Error",
    "Movie",
    "NoPictureError",
    "NotAMovieError",
    "NoTimecodeError",
    "OutOfRangeError",
    "TimecodeDefinition",
    "TimecodeSegment",
    "TimecodeTrack",
    "open",
]

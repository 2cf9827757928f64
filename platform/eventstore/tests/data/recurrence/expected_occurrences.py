#!/usr/bin/env python3
"""Writes <name>.expected beside each <name>.ics of this folder: the UTC starts of the item's
occurrences in a six-year window, as an independent recurrence library (python3-dateutil)
computes them. The store's tests compare their own expansion with these lists and never run
this script; run it again after adding or changing a file here.

An .expected file holds the window ("window <start> <end>") and then one start a line, in
ascending order. A wall-clock time the clock skips is moved forward by the gap; one the clock
gives twice is its first occurrence (RFC 5545). The series' own start always counts.

An .expected file that begins with "# by hand" was worked out from RFC 5545 for what the
library does not read (overrides, DURATION in days, floating exceptions of a zoned series,
UNTIL and RDATE in UTC naming the second pass of a repeated hour, years past the zone table,
floating series placed in the owner's zone, which an "owner <zone>" line names); its "#" lines
say how, and this script leaves it alone.
"""

import datetime
import pathlib

from dateutil import rrule, tz

YEARS = 6
UTC = datetime.timezone.utc


def unfolded_lines(text):
    lines = []
    for line in text.replace("\r\n", "\n").split("\n"):
        if line[:1] in (" ", "\t") and lines:
            lines[-1] += line[1:]
        else:
            lines.append(line)
    return lines


def recurrence_text(path):
    wanted = ("DTSTART", "RRULE", "RDATE", "EXDATE")
    inside = False
    kept = []
    for line in unfolded_lines(path.read_text()):
        if line == "BEGIN:VEVENT":
            inside = True
        elif line == "END:VEVENT":
            break
        elif inside and line.split(":", 1)[0].split(";", 1)[0] in wanted:
            kept.append(line)
    return "\n".join(kept)


def placed(start):
    if start.tzinfo is None:
        raise ValueError("the corpus holds zoned and UTC series only")
    return tz.resolve_imaginary(start.replace(fold=0)).astimezone(UTC)


def main():
    folder = pathlib.Path(__file__).resolve().parent
    for path in sorted(folder.glob("*.ics")):
        expected = path.with_suffix(".expected")
        if expected.exists() and expected.read_text().startswith("# by hand"):
            continue
        series = rrule.rrulestr(recurrence_text(path), forceset=True)
        first = series._rrule[0]._dtstart
        series.rdate(first)
        window_start = datetime.datetime.combine(
            placed(first).date() - datetime.timedelta(days=1), datetime.time(), UTC)
        window_end = window_start.replace(year=window_start.year + YEARS)
        starts = set()
        for start in series:
            if start.replace(tzinfo=None) > window_end.replace(tzinfo=None) + datetime.timedelta(days=2):
                break
            instant = placed(start)
            if window_start <= instant < window_end:
                starts.add(instant)
        stamp = "%Y-%m-%dT%H:%M:%SZ"
        lines = ["window %s %s" % (window_start.strftime(stamp), window_end.strftime(stamp))]
        lines += [start.strftime(stamp) for start in sorted(starts)]
        path.with_suffix(".expected").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

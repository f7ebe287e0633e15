#!/usr/bin/env python3
"""Checks from Linux what a run in the real window left on a card image.

  check_card.py fused CARD FIELDS LETTER PLAN_JSON CLI_CARD
      CARD was all zeros before the run. The window's result fields (FIELDS,
      written by the harness) must show the plan of the command-line fuser
      (PLAN_JSON); every size tag must hold its image's length in its last
      four bytes and nothing else; every image's sectors must hold the file,
      zero-padded; no other byte may have changed; and the card must equal
      CLI_CARD, the same layout fused by the command-line fuser.
  check_card.py untouched CARD
      CARD was all zeros before a refused run and still is.

Card images are sparse: only the parts holding data are read (SEEK_DATA),
so a card of gigabytes is checked in a moment.
"""

import errno
import json
import os
import struct
import sys

SECTOR = 512
CHUNK = 1 << 20

# Result fields of each slot in the plan's order: first, last, drive.
SLOT_FIELDS = [(1007, 1008, 1009), (1010, 1012, 1013),
               (1014, 1015, 1016), (1017, 1018, 1020)]


class Mismatch(Exception):
    pass


def data_extents(f):
    """The (start, end) byte ranges of `f` that are not holes."""
    fd = f.fileno()
    size = os.fstat(fd).st_size
    pos = 0
    while pos < size:
        try:
            start = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError as e:
            if e.errno == errno.ENXIO:
                return
            raise
        end = min(os.lseek(fd, start, os.SEEK_HOLE), size)
        yield start, end
        pos = end


def read_at(f, offset, length):
    f.seek(offset)
    data = f.read(length)
    # Past the end of a short file the card reads as zeros.
    return data + bytes(length - len(data))


def first_difference(a, b):
    return next(i for i in range(len(a)) if a[i] != b[i])


def check_zero_outside(f, expected, name):
    """No byte outside the `expected` [start, end) ranges is non-zero."""
    def scan(pos, stop):
        while pos < stop:
            n = min(CHUNK, stop - pos)
            data = read_at(f, pos, n)
            if data.count(0) != n:
                at = pos + next(i for i, c in enumerate(data) if c)
                raise Mismatch(f"{name}: byte {at} (sector {at // SECTOR}) "
                               f"changed outside the size tags and images")
            pos += n

    expected = sorted(expected)
    for start, end in data_extents(f):
        pos = start
        for lo, hi in expected:
            if hi <= pos:
                continue
            if lo >= end:
                break
            scan(pos, lo)
            pos = max(pos, hi)
        scan(pos, end)


def check_same(a, b, name_a, name_b):
    if os.fstat(a.fileno()).st_size != os.fstat(b.fileno()).st_size:
        raise Mismatch(f"{name_a} and {name_b} differ in size")
    for f in (a, b):
        for start, end in data_extents(f):
            for pos in range(start, end, CHUNK):
                n = min(CHUNK, end - pos)
                x, y = read_at(a, pos, n), read_at(b, pos, n)
                if x != y:
                    at = pos + first_difference(x, y)
                    raise Mismatch(f"{name_a} and {name_b} differ at byte {at} "
                                   f"(sector {at // SECTOR})")


def read_fields(path):
    fields = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            ident, _, text = line.rstrip("\n").partition(" ")
            fields[int(ident)] = text
    return fields


def fused(card_path, fields_path, letter, plan_path, cli_path):
    with open(plan_path) as f:
        plan = json.load(f)["cards"][0]
    fields = read_fields(fields_path)
    sectors = plan["card"]["sectors"]
    problems = []

    def expect(ident, want):
        got = fields.get(ident)
        if got != want:
            problems.append(f"edit {ident} shows {got!r}, want {want!r}")

    expect(1006, f"{sectors} sectors")
    if len(plan["slots"]) != 4:
        raise Mismatch(f"the plan has {len(plan['slots'])} slots, not 4")
    for slot, (first, last, drive) in zip(plan["slots"], SLOT_FIELDS):
        expect(first, str(slot["first"]))
        expect(last, str(slot["last"]))
        expect(drive, letter)
    if problems:
        raise Mismatch("; ".join(problems))

    with open(card_path, "rb") as card:
        if os.fstat(card.fileno()).st_size != sectors * SECTOR:
            raise Mismatch(f"{card_path} is not {sectors} sectors long: the run must never grow or cut the card")
        expected = []
        for slot in plan["slots"]:
            tag = slot["size_tag"] * SECTOR
            want = bytes(SECTOR - 4) + struct.pack("<I", slot["bytes"])
            if read_at(card, tag, SECTOR) != want:
                raise Mismatch(f"size tag of {slot['slot']} (sector "
                               f"{slot['size_tag']}) is not 508 zeros and "
                               f"{slot['bytes']} little-endian")
            start = slot["first"] * SECTOR
            length = (slot["last"] - slot["first"] + 1) * SECTOR
            with open(slot["file"], "rb") as image:
                content = image.read()
            if len(content) != slot["bytes"]:
                raise Mismatch(f"{slot['file']} changed size")
            want = content + bytes(length - len(content))
            got = read_at(card, start, length)
            if got != want:
                at = first_difference(got, want)
                raise Mismatch(f"{slot['slot']}: card sector "
                               f"{slot['first'] + at // SECTOR} differs from "
                               f"sector {at // SECTOR} of {slot['file']}")
            expected += [(tag, tag + SECTOR), (start, start + length)]
        check_zero_outside(card, expected, card_path)
        with open(cli_path, "rb") as cli:
            check_same(card, cli, "the window's card", "the command-line fuser's card")


def untouched(card_path):
    with open(card_path, "rb") as card:
        check_zero_outside(card, [], card_path)


def main(argv):
    try:
        if len(argv) == 7 and argv[1] == "fused":
            fused(*argv[2:])
        elif len(argv) == 3 and argv[1] == "untouched":
            untouched(argv[2])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Mismatch as e:
        print(e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

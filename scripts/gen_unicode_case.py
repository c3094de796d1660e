#!/usr/bin/env python3
"""Writes src/util/unicode_case_table.cpp: the tables behind to_lower_unicode.

The source is the Unicode Character Database as the Debian package unicode-data installs it
(UnicodeData.txt, SpecialCasing.txt, DerivedCoreProperties.txt under /usr/share/unicode). Only
this script needs it; the generated file is checked in.

Four tables come out, the lists sorted by code point for binary search:
- lower ranges: runs of characters whose lower-case form is the character plus a fixed delta,
  either every character of the run or every other one (alternating upper/lower pairs);
- lower specials: characters whose lower-case form is several characters (the unconditional
  mappings of SpecialCasing.txt), as UTF-8;
- lower blocks: one bit per block of 256 code points, set when a character in the block has a
  lower-case form other than itself, so most characters of uncased scripts skip both searches;
- case kinds: runs of characters that are case-ignorable, or cased and not case-ignorable, for
  the final-sigma context. A character that is both (modifier letters such as U+02B0, U+0345)
  counts as case-ignorable: it is skipped when looking for the cased letter around a sigma, so
  a modifier letter or a combining mark next to a sigma never decides its form.

Usage: scripts/gen_unicode_case.py [data-dir] [output.cpp]
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def code_points(field):
    return [int(part, 16) for part in field.split()]


def read_simple_lower(path):
    """Code point -> simple lower-case code point, for those that change."""
    table = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        if len(fields) != 15 or not fields[13]:
            continue
        cp, lower = int(fields[0], 16), int(fields[13], 16)
        if lower != cp:
            table[cp] = lower
    return table


def read_unconditional_lower(path):
    """Code point -> full lower-case mapping (list of code points) for the unconditional rows."""
    table = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [f.strip() for f in line.split(";")]
        # code; lower; title; upper; [conditions;]
        if len(fields) > 4 and fields[4]:
            continue  # language- or context-dependent
        table[int(fields[0], 16)] = code_points(fields[1])
    return table


def read_property(path, name):
    members = set()
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        span, prop = (f.strip() for f in line.split(";")[:2])
        if prop != name:
            continue
        first, _, last = span.partition("..")
        members.update(range(int(first, 16), int(last or first, 16) + 1))
    return members


def read_version(path):
    first_line = Path(path).read_text(encoding="utf-8").splitlines()[0]
    match = re.search(r"-(\d+\.\d+\.\d+)\.txt", first_line)
    if not match:
        raise SystemExit(f"{path}: no version on the first line")
    return match.group(1)


def lower_ranges(simple):
    """Groups the single-character mappings into (first, last, delta, stride) runs."""
    items = sorted((cp, lower - cp) for cp, lower in simple.items())
    ranges = []
    i = 0
    while i < len(items):
        first, delta = items[i]
        stride = None
        j = i
        while j + 1 < len(items):
            nxt, nxt_delta = items[j + 1]
            step = nxt - items[j][0]
            if nxt_delta != delta or step not in (1, 2) or (stride is not None and step != stride):
                break
            stride = step
            j += 1
        ranges.append((first, items[j][0], delta, stride or 1))
        i = j + 1
    return ranges


def lower_blocks(changed):
    blocks = {cp >> 8 for cp in changed}
    words = [0] * ((max(blocks) >> 6) + 1)
    for block in blocks:
        words[block >> 6] |= 1 << (block & 63)
    return words


def kind_ranges(cased, ignorable):
    kinds = {cp: "Cased" for cp in cased - ignorable}
    for cp in ignorable:
        kinds[cp] = "Ignorable"
    ranges = []
    for cp in sorted(kinds):
        if ranges and ranges[-1][1] == cp - 1 and ranges[-1][2] == kinds[cp]:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp, kinds[cp]])
    return ranges


def check(simple, ranges):
    expanded = {}
    for first, last, delta, stride in ranges:
        for cp in range(first, last + 1, stride):
            if cp in expanded:
                raise SystemExit(f"U+{cp:04X} in two ranges")
            expanded[cp] = cp + delta
    if expanded != simple:
        raise SystemExit("the ranges do not reproduce the mappings")


def utf8_literal(cps):
    return '"' + "".join(f"\\x{b:02X}" for b in "".join(map(chr, cps)).encode()) + '"'


def render(version, ranges, specials, blocks, kinds):
    lines = [
        "// Generated by scripts/gen_unicode_case.py; edit the script, not this file.",
        f"// Unicode {version}.",
        "",
        '#include "util/unicode_case_table.hpp"',
        "",
        "namespace tovu {",
        "",
        "namespace {",
        "",
        "constexpr LowerRange kLowerRanges[] = {",
    ]
    lines += [f"    {{0x{f:05X}, 0x{l:05X}, {d}, {s}}}," for f, l, d, s in ranges]
    lines += [
        "};",
        "",
        "constexpr LowerSpecial kLowerSpecials[] = {",
    ]
    lines += [f"    {{0x{cp:05X}, {utf8_literal(lower)}}}," for cp, lower in sorted(specials.items())]
    lines += [
        "};",
        "",
        "constexpr std::uint64_t kLowerBlocks[] = {",
    ]
    lines += [f"    0x{word:016X}," for word in blocks]
    lines += [
        "};",
        "",
        "constexpr CaseKindRange kCaseKinds[] = {",
    ]
    lines += [f"    {{0x{f:05X}, 0x{l:05X}, CaseKind::{k}}}," for f, l, k in kinds]
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        "std::span<const LowerRange> lower_ranges() { return kLowerRanges; }",
        "std::span<const LowerSpecial> lower_specials() { return kLowerSpecials; }",
        "std::span<const std::uint64_t> lower_blocks() { return kLowerBlocks; }",
        "std::span<const CaseKindRange> case_kind_ranges() { return kCaseKinds; }",
        "",
        "}  // namespace tovu",
        "",
    ]
    return "\n".join(lines)


def main():
    data = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode")
    output = Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "src/util/unicode_case_table.cpp"

    simple = read_simple_lower(data / "UnicodeData.txt")
    specials = {}
    for cp, lower in read_unconditional_lower(data / "SpecialCasing.txt").items():
        if len(lower) == 1:
            if lower[0] == cp:
                simple.pop(cp, None)
            else:
                simple[cp] = lower[0]
        else:
            specials[cp] = lower
            simple.pop(cp, None)
    ranges = lower_ranges(simple)
    check(simple, ranges)
    blocks = lower_blocks(list(simple) + list(specials))

    props = data / "DerivedCoreProperties.txt"
    kinds = kind_ranges(read_property(props, "Cased"), read_property(props, "Case_Ignorable"))

    output.write_text(render(read_version(props), ranges, specials, blocks, kinds), encoding="utf-8")
    print(f"{output}: {len(ranges)} lower ranges, {len(specials)} specials, {len(blocks)} block words, {len(kinds)} case-kind ranges")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the mixed tree that bench/archive.sh archives:

  archive_tree.py DIR --size-mib N [--seed S]

For N = 1024 (sizes scale with N):
  text/    400 MiB of word-like text over 40 files of uneven sizes (compresses about 3:1)
  random/  400 MiB of random bytes over 10 files (does not compress)
  small/   20,000 files of 1-16 KiB, two thirds text and one third random, 100 to a folder,
           in small/gNN/fNN/
The same seed gives the same bytes, so archive sizes can be compared between runs.
"""

import argparse
import os
import random

MIB = 1024 * 1024


def make_text_block(rng, size):
    """Lines of pseudo-words with a skewed frequency, like prose or source code."""
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    vocab = []
    for _ in range(6000):
        length = min(12, max(1, int(rng.expovariate(1 / 5)) + 1))
        vocab.append("".join(rng.choice(letters[: rng.randint(8, 26)]) for _ in range(length)))
    weights = [1 / (rank + 1) for rank in range(len(vocab))]
    words = rng.choices(vocab, weights, k=size // 5 + 1000)
    out, line = [], []
    width = 0
    for w in words:
        line.append(w)
        width += len(w) + 1
        if width > rng.randint(40, 100):
            out.append(" ".join(line) + rng.choice([".", ",", ";", ":", " {", " }", ""]) + "\n")
            line, width = [], 0
    data = "".join(out).encode()
    while len(data) < size:
        data += data
    return data[:size]


def split(total, count):
    """|count| uneven sizes (weights 1..7 in turn) adding up to |total|."""
    weights = [i % 7 + 1 for i in range(count)]
    sizes = [total * w // sum(weights) for w in weights]
    sizes[-1] += total - sum(sizes)
    return sizes


def write_text(path, block, size, rng):
    """|size| bytes taken from |block| at shifting offsets, so files differ from each other."""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            start = rng.randrange(len(block) // 2)
            piece = block[start : start + min(left, len(block) - start)]
            f.write(piece)
            left -= len(piece)


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rng = random.Random(a.seed)
    scale = a.size_mib / 1024

    block = make_text_block(rng, 8 * MIB)
    text_bytes = max(1, round(400 * MIB * scale))
    random_bytes = max(1, round(400 * MIB * scale))
    small_count = max(100, round(20000 * scale))

    os.makedirs(os.path.join(a.dir, "text"))
    text_files = max(1, min(40, text_bytes // MIB))
    for i, size in enumerate(split(text_bytes, text_files)):
        write_text(os.path.join(a.dir, "text", f"doc-{i:02}.txt"), block, size, rng)

    os.makedirs(os.path.join(a.dir, "random"))
    random_files = max(1, min(10, random_bytes // MIB))
    for i, size in enumerate(split(random_bytes, random_files)):
        write_random(os.path.join(a.dir, "random", f"blob-{i:02}.bin"), size, rng)

    for i in range(small_count):
        folder = os.path.join(a.dir, "small", f"g{i // 1000:02}", f"f{i // 100 % 10:02}")
        if i % 100 == 0:
            os.makedirs(folder)
        size = rng.randint(1024, 16 * 1024)
        if i % 3 == 2:
            with open(os.path.join(folder, f"b{i:05}.bin"), "wb") as f:
                f.write(rng.randbytes(size))
        else:
            start = rng.randrange(len(block) - size)
            with open(os.path.join(folder, f"t{i:05}.txt"), "wb") as f:
                f.write(block[start : start + size])


if __name__ == "__main__":
    main()

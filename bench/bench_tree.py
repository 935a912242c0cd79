#!/usr/bin/env python3
# The benchmarks' data: 1,000,000 random signature lines and a tree of
# 20,000 random files of 1 to 64 KiB (50 x 7 x 3 directories), the same
# bytes at every run.
#
#   bench/bench_tree.py SIGNATURES_FILE TREE_DIR
import os
import random
import sys

sigs, small = sys.argv[1], sys.argv[2]
rnd = random.Random(1)
with open(sigs, "w") as f:
    for i in range(1_000_000):
        f.write("%064x Bench.Sig.%d\n" % (rnd.getrandbits(256), i))
for i in range(20_000):
    d = os.path.join(small, "d%d" % (i % 50), "e%d" % (i % 7), "f%d" % (i % 3))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 64 * 1024)
    with open(os.path.join(d, "file%d.dat" % i), "wb") as f:
        f.write(rnd.randbytes(size))

#!/usr/bin/env python3
"""Builds the archives the archive tests and the benchmark scan, into DIR.

make_archives.py DIR [--big] [--marker]

Every archive is made here, from the standard library (zip, tar with its
compressions, ar as a .deb is), and GNU tar for the sparse member; --big
adds the benchmark's zero-filled stream of 10 GiB (zstd -1 over /dev/zero).
The EICAR string is assembled at run time, never stored whole; --marker
puts "BAD member" in its place (the fuzz target's seeds).
"""
import gzip
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import zipfile

EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
MIB = 1024 * 1024


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()


def tar_bytes(members, mode="w:gz"):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode=mode) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def latin1_tar_gz(name, data):
    """A tar.gz whose member name is Latin-1 bytes, not UTF-8."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT, encoding="latin-1") as t:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def ar_bytes(members):
    out = b"!<arch>\n"
    for name, data in members:
        out += b"%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name.encode(), 1700000000, 0, 0, b"100644", len(data))
        out += data + (b"\n" if len(data) % 2 else b"")
    return out


def cpio_bytes(members):
    """The "newc" cpio format, as the kernel's initramfs is written."""
    out = b""
    for ino, (name, data) in enumerate(members + [("TRAILER!!!", b"")], 1):
        mode = 0o100644 if data or name != "TRAILER!!!" else 0
        fields = (ino, mode, 0, 0, 1, 1700000000, len(data), 0, 0, 0, 0, len(name) + 1, 0)
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + name.encode() + b"\0"
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return out


def zstd_bytes(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def deb_bytes(data_tar_gz):
    control = tar_bytes([("./control", b"Package: x\nVersion: 1\nArchitecture: all\n")])
    return ar_bytes([("debian-binary", b"2.0\n"), ("control.tar.gz", control), ("data.tar.gz", data_tar_gz)])


def nested_zips(levels, inner):
    """`inner` (name, bytes) inside `levels` zips: level1 holds level2.zip..."""
    name, data = inner
    for i in range(levels, 0, -1):
        data = zip_bytes([(name, data)])
        name = "level%d.zip" % i
    return data


def bomb():
    """A 42.zip of our own: 16 x 16 x 64 MiB of zeros, 16 GiB unpacked."""
    zeros = zip_bytes([("zeros", bytes(64 * MIB))])
    layer = zip_bytes([("lib%d.zip" % i, zeros) for i in range(16)])
    return zip_bytes([("book%d.zip" % i, layer) for i in range(16)])


def write(d, name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    eicar = b"BAD member\n" if "--marker" in sys.argv else EICAR.encode()
    inner_zip = zip_bytes([("eicar.com", eicar), ("readme.txt", b"nothing here\n")])
    data = tar_bytes([("./usr/share/x/readme", b"docs\n"), ("./usr/share/x/tools.zip", inner_zip)])
    write(d, "chain.deb", deb_bytes(data))
    # A nested archive larger than the head a member keeps in memory, its
    # bytes beside it for the digests.
    noise = b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(700 * 1024 // 32))
    big_zip = zip_bytes([("noise.bin", noise), ("eicar.com", eicar)], zipfile.ZIP_STORED)
    write(d, "big.zip.bytes", big_zip)
    write(d, "big.tar", tar_bytes([("big.zip", big_zip)], "w"))
    write(d, "x.zip", zip_bytes([("inner.tar.gz", tar_bytes([("eicar.com", eicar)]))]))
    write(d, "eicar.gz", gzip.compress(eicar))
    write(d, "eicar.tar.xz", tar_bytes([("a/eicar.com", eicar)], "w:xz"))
    write(d, "eicar.tar.bz2", tar_bytes([("a/eicar.com", eicar)], "w:bz2"))
    write(d, "latin1.tar.gz", latin1_tar_gz("caf\xe9/eicar.com", eicar))
    write(d, "eicar.tar.zst", zstd_bytes(tar_bytes([("a/eicar.com", eicar)], "w")))
    write(d, "eicar.cpio.gz", gzip.compress(cpio_bytes([("a/eicar.com", eicar)])))
    write(d, "depth5.zip", nested_zips(5, ("eicar.com", eicar)))  # 5 archives deep: read
    write(d, "depth6.zip", nested_zips(6, ("eicar.com", eicar)))  # 6: past the depth
    write(d, "bomb.zip", bomb())
    write(d, "many.zip", zip_bytes([("f%d.txt" % i, b"x") for i in range(20)]))
    # Zeros after a line of text (zeros alone would read as an empty tar).
    write(d, "zeros.gz", gzip.compress(b"zero page\n" + bytes(8 * MIB), 1))
    # A script the content heuristics would flag as a file (its words put
    # together here, so that this file is no such script).
    words = [w[::-1] for w in ("lruc", "d- 46esab", "x+ domhc", "lave")]
    script = ("#!/bin/sh\n%s http://x | %s > a; %s a; %s ./a\n" % tuple(words)).encode()
    write(d, "clean.tar.gz", tar_bytes([("src/report.pdf.sh", script), ("src/README", b"hello\n")]))
    # Damaged: a zip cut in its middle (the member's data is there, the
    # directory is not), and one with the EICAR string stored as is.
    whole = zip_bytes([("a.txt", bytes(range(256)) * 400)])
    write(d, "cut.zip", whole[: len(whole) // 2])
    write(d, "stored.zip", zip_bytes([("e.com", eicar)], zipfile.ZIP_STORED)[:-30])

    # Sparse: a 10 GiB hole in a GNU tar (its header says the size).
    hole = os.path.join(d, "hole.bin")
    with open(hole, "wb") as f:
        f.truncate(10 * 1024 * MIB)
    subprocess.run(["tar", "-C", d, "--sparse", "-czf", os.path.join(d, "sparse.tar.gz"), "hole.bin"], check=True)
    os.unlink(hole)

    # 7z (p7zip): LZMA (LZMA2 would store so small a file as it is), and
    # BZip2 (which some scanners skip).
    src7 = os.path.join(d, "7z-src")
    os.makedirs(os.path.join(src7, "a"), exist_ok=True)
    write(os.path.join(src7, "a"), "eicar.com", eicar)
    for name, method in (("eicar.7z", "LZMA"), ("eicar-bzip2.7z", "BZip2")):
        subprocess.run(["7z", "a", "-bd", "-bso0", "-m0=" + method, os.path.join(d, name), "a"], cwd=src7,
                       check=True)
    with open(os.path.join(d, "eicar.7z"), "rb") as f:
        write(d, "nested7z.zip", zip_bytes([("inner.7z", f.read())]))
    os.unlink(os.path.join(src7, "a", "eicar.com"))
    os.rmdir(os.path.join(src7, "a"))
    os.rmdir(src7)

    # Encrypted: the EICAR file under a password (Info-ZIP's zip).
    enc = os.path.join(d, "enc-src")
    os.makedirs(enc, exist_ok=True)
    write(enc, "eicar.com", eicar)
    write(enc, "note.txt", b"hello\n")
    subprocess.run(["zip", "-q", "-P", "secret", "-j", os.path.join(d, "encrypted.zip"),
                    os.path.join(enc, "note.txt"), os.path.join(enc, "eicar.com")], check=True)
    for name in os.listdir(enc):
        os.unlink(os.path.join(enc, name))
    os.rmdir(enc)

    if "--big" in sys.argv:
        # 10 GiB of zeros in one zstd stream: no header tells its size.
        zstd = subprocess.Popen(["zstd", "-1", "-q", "-c"], stdin=subprocess.PIPE,
                                stdout=open(os.path.join(d, "zeros10g.zst"), "wb"))
        zstd.stdin.write(b"zero page\n")
        block = bytes(16 * MIB)
        for _ in range(640):
            zstd.stdin.write(block)
        zstd.stdin.close()
        if zstd.wait() != 0:
            sys.exit("zstd failed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Stress and fault checks for swfflip: signals, kills, full disks, corrupt
input, parallel batches and file modes, against real runs of the binary.

Every check asserts only what must hold whatever the timing: no work file
left behind, the user's files old or complete and never partial, exit
statuses from the documented set. None asserts a time. Each prints its
figures and the script exits 1 when any check found a violation.

    tests/stress/stress.py [--long] [--binary build/swfflip] [CHECK ...]
"""

import argparse
import concurrent.futures
import ctypes
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import lzma
import zlib

# Every signal whose default action ends the process and that can be caught.
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGXFSZ,
           signal.SIGQUIT, signal.SIGABRT, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2,
           signal.SIGVTALRM, signal.SIGPROF, signal.SIGTRAP, signal.SIGXCPU, signal.SIGBUS,
           signal.SIGSEGV, signal.SIGILL, signal.SIGFPE, signal.SIGSYS, signal.SIGIO,
           signal.SIGPWR, signal.SIGRTMIN, signal.SIGRTMAX]
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")


# ---------------------------------------------------------------- movies

def le32(value):
    return (value & 0xFFFFFFFF).to_bytes(4, "little")


def deflate(body, level):
    """What swfflip writes for a body: window bits 15, memory level 9."""
    compressor = zlib.compressobj(level, zlib.DEFLATED, 15, 9)
    return compressor.compress(body) + compressor.flush()


def plain_movie(body, version=10):
    return b"FWS" + bytes([version]) + le32(len(body) + 8) + body


def packed_movie(body, level, version=10):
    return b"CWS" + bytes([version]) + le32(len(body) + 8) + deflate(body, level)


def compressed_form(plain, level=9):
    return b"CWS" + plain[3:4] + le32(len(plain)) + deflate(plain[8:], level)


def mixed_body(size, seed):
    """Text-like runs, binary records and incompressible stretches, as in real movies."""
    rng = random.Random(seed)
    words = [b"sprite ", b"frame ", b"DefineShape ", b"0x3f ", b"timeline ", b"\n"]
    parts, total = [], 0
    while total < size:
        kind = rng.randrange(3)
        if kind == 0:
            part = b"".join(rng.choice(words) for _ in range(2000))
        elif kind == 1:
            part = b"".join(rng.randrange(64).to_bytes(2, "little") + b"\x00\x01" for _ in range(3000))
        else:
            part = rng.randbytes(16384)
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:size]


def expected_decompressed(data):
    """What swfflip -z -d must write for data, or None when it must fail."""
    if len(data) >= 8 and data[:3] == b"CWS":
        decoder, payload, error = zlib.decompressobj(), data[8:], zlib.error
    elif len(data) >= 17 and data[:3] == b"ZWS":
        # liblzma's own reader of the .lzma form, given the properties and
        # an unknown size: the end marker is required, trailing bytes are not read.
        decoder, error = lzma.LZMADecompressor(lzma.FORMAT_ALONE), lzma.LZMAError
        payload = data[12:17] + b"\xff" * 8 + data[17:]
    else:
        return None
    try:
        body = decoder.decompress(payload)
    except error:
        return None
    if not decoder.eof:
        return None
    return b"F" + data[1:4] + le32(len(body) + 8) + body


# ---------------------------------------------------------------- runs

class Figures:
    def __init__(self, name):
        self.name, self.counts, self.problems = name, {}, []

    def count(self, key, n=1):
        self.counts[key] = self.counts.get(key, 0) + n

    def problem(self, text):
        self.problems.append(text)
        self.count("violations")

    def report(self):
        self.counts.setdefault("violations", 0)
        parts = ", ".join(f"{key} {value}" for key, value in self.counts.items())
        print(f"{self.name}: {parts}", flush=True)
        for text in self.problems[:10]:
            print(f"  {text}", flush=True)
        return not self.problems


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def limits(file_size=None, ignore_xfsz=False, mask=None, user=None, close_fds=()):
    def apply():
        # Core-dumping signals need no core files here.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for fd in close_fds:
            os.close(fd)
        if user is not None:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        if ignore_xfsz:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if mask is not None:
            os.umask(mask)
    return apply


class Workspace:
    """A folder for one check with a private TMPDIR inside it."""

    def __init__(self, binary, name):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix=f"swfflip-stress-{name}-")
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.tmp)

    def path(self, name):
        return os.path.join(self.root, name)

    def env(self, tmpdir=None):
        env = dict(os.environ)
        env.pop("POSIXLY_CORRECT", None)
        env["TMPDIR"] = tmpdir or self.tmp
        return env

    def start(self, args, tmpdir=None, preexec=None, prefix=(), cwd=None):
        return subprocess.Popen(list(prefix) + [self.binary] + args, cwd=cwd or self.root,
                                env=self.env(tmpdir), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=preexec or limits())

    def run(self, args, tmpdir=None, preexec=None, prefix=(), cwd=None):
        process = self.start(args, tmpdir, preexec, prefix, cwd)
        out, err = process.communicate()
        return process.returncode, out, err

    def leftovers(self, tmpdir=None):
        return os.listdir(tmpdir or self.tmp)

    def clear_tmp(self):
        for name in os.listdir(self.tmp):
            os.unlink(os.path.join(self.tmp, name))

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def status_of(returncode):
    return 128 - returncode if returncode < 0 else returncode


# ---------------------------------------------------------------- checks

def big_movies(size):
    plain = plain_movie(mixed_body(size, 1))
    packed = packed_movie(plain[8:], 1)
    return plain, packed


def interrupted_runs(plain, packed):
    """(label, args, input, existing output or None, result); m.swf is the input."""
    recompressed = compressed_form(plain, 9)
    return [
        ("toggle-compress", ["m.swf"], plain, None, recompressed),
        ("toggle-decompress", ["m.swf"], packed, None, plain),
        ("recompress-in-place", ["-r", "m.swf"], packed, None, recompressed),
        ("compress-to-new", ["-c", "m.swf", "out.swf"], plain, None, recompressed),
        ("decompress-over-old", ["-f", "-d", "m.swf", "out.swf"], packed, b"old output", plain),
    ]


def measure_durations(space, runs):
    """How long each kind of run takes undisturbed: the window to aim signals at."""
    durations = {}
    for label, args, data, _, _ in runs:
        write(space.path("m.swf"), data)
        began = time.monotonic()
        space.run(args)
        durations[label] = time.monotonic() - began
        for name in ("m.swf", "out.swf"):
            if os.path.exists(space.path(name)):
                os.unlink(space.path(name))
    return durations


def check_signals(binary, scale, rng):
    figures = Figures("signal sweep")
    plain, packed = big_movies(scale["big"])
    space = Workspace(binary, "signals")
    try:
        runs = interrupted_runs(plain, packed)
        durations = measure_durations(space, runs)
        for trial in range(scale["signals"]):
            label, args, data, old_out, new = runs[trial % len(runs)]
            sig = SIGNALS[trial % len(SIGNALS)]
            write(space.path("m.swf"), data)
            if old_out is not None:
                write(space.path("out.swf"), old_out)
            process = space.start(args)
            time.sleep(rng.uniform(0, durations[label] * 1.1))
            process.send_signal(sig)
            process.communicate()
            status = status_of(process.returncode)
            figures.count("runs")
            in_place = "out.swf" not in args
            if status == 0:
                figures.count("finished first")
            elif status == 128 + sig:
                figures.count("signalled")
            else:
                figures.problem(f"{label} {sig.name}: status {status}")
            if space.leftovers():
                figures.problem(f"{label} {sig.name}: left {space.leftovers()}")
                space.clear_tmp()
            if in_place:
                if read(space.path("m.swf")) not in (data, new):
                    figures.problem(f"{label} {sig.name}: file neither old nor new")
                    figures.count("corrupted")
            else:
                if read(space.path("m.swf")) != data:
                    figures.problem(f"{label} {sig.name}: input changed")
                    figures.count("corrupted")
                out = space.path("out.swf")
                allowed = (old_out, new)
                got = read(out) if os.path.exists(out) else None
                if got not in allowed:
                    figures.problem(f"{label} {sig.name}: output neither absent/old nor complete")
                    figures.count("corrupted")
                if status == 0 and got != new:
                    figures.problem(f"{label}: finished without the complete output")
                if os.path.exists(out):
                    os.unlink(out)
    finally:
        space.close()
    return figures.report()


def check_kills(binary, scale, rng):
    figures = Figures("kill sweep")
    plain, packed = big_movies(scale["big"])
    space = Workspace(binary, "kills")
    try:
        runs = [r for r in interrupted_runs(plain, packed) if "out.swf" not in r[1]]
        durations = measure_durations(space, runs)
        for trial in range(scale["kills"]):
            label, args, data, _, new = runs[trial % len(runs)]
            write(space.path("m.swf"), data)
            process = space.start(args)
            time.sleep(rng.uniform(0, durations[label] * 1.1))
            process.kill()
            process.communicate()
            figures.count("runs")
            figures.count("killed" if process.returncode == -signal.SIGKILL else "finished first")
            if read(space.path("m.swf")) not in (data, new):
                figures.problem(f"{label}: file neither old nor new after SIGKILL")
                figures.count("corrupted")
            left = space.leftovers()
            figures.count("leftovers", len(left))
            for name in left:
                if not name.startswith("swf"):
                    figures.problem(f"{label}: stray file {name} without the swf prefix")
            space.clear_tmp()
    finally:
        space.close()
    return figures.report()


def mount_tmpfs(folder, size):
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"size={size},mode=1777".encode()
    return libc.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, options) == 0


def unmount(folder):
    ctypes.CDLL(None, use_errno=True).umount(folder.encode())


def check_disk_full(binary, scale, rng):
    figures = Figures("disk full")
    space = Workspace(binary, "diskfull")
    body = mixed_body(scale["medium"], 3)
    plain, packed = plain_movie(body), packed_movie(body, 1)
    cases = [
        (["m.swf"], plain),
        (["m.swf"], packed),
        (["-r", "m.swf"], packed),
        (["-f", "-c", "m.swf", "out.swf"], plain),
        (["-f", "-d", "m.swf", "out.swf"], packed),
        (["-f", "-rd", "m.swf", "out.swf"], plain),
    ]

    def verify(label, status, err, allowed_statuses, data, tmpdir=None):
        figures.count("runs")
        if status not in allowed_statuses:
            figures.problem(f"{label}: status {status}, {err!r}")
        elif status == 1 and not err.startswith(b"Write error: "):
            figures.problem(f"{label}: message {err!r}")
        if space.leftovers(tmpdir):
            figures.problem(f"{label}: left {space.leftovers(tmpdir)}")
        if status != 0:
            if read(space.path("m.swf")) != data:
                figures.problem(f"{label}: input changed")
            if read(space.path("out.swf")) != b"old output":
                figures.problem(f"{label}: existing output changed")

    small = space.path("small-tmp")
    os.mkdir(small)
    if mount_tmpfs(small, "256k"):
        try:
            for args, data in cases:
                write(space.path("m.swf"), data)
                write(space.path("out.swf"), b"old output")
                status, _, err = space.run(args, tmpdir=small)
                verify(f"{args} tmpfs", status_of(status), err, {1}, data, small)
                if b"No space left on device" not in err:
                    figures.problem(f"{args} tmpfs: message {err!r}")
        finally:
            unmount(small)
    else:
        figures.count("tmpfs skipped (mount refused)")

    for trial in range(scale["limits"]):
        args, data = cases[trial % len(cases)]
        limit = rng.randrange(0, len(plain) + 1000)
        ignore = trial % 2 == 0
        write(space.path("m.swf"), data)
        write(space.path("out.swf"), b"old output")
        status, _, err = space.run(args, preexec=limits(limit, ignore))
        allowed = {0, 1} if ignore else {0, 1, 128 + signal.SIGXFSZ}
        verify(f"{args} limit {limit}", status_of(status), err, allowed, data)
        if status_of(status) == 1 and ignore and b"File too large" not in err:
            figures.problem(f"{args} limit {limit}: message {err!r}")
        figures.count("failed" if status != 0 else "fit")
    space.close()
    return figures.report()


def asks_too_much_memory(data):
    """Whether a ZWS file's dictionary is near or over swfflip's decoder limit
    of 1 GiB, which Python's reader does not have: such a file may be refused."""
    return (len(data) >= 17 and data[:3] == b"ZWS"
            and int.from_bytes(data[13:17], "little") >= (1 << 30) - (1 << 20))


def corrupt_variants(movie, form, rng, flip_sample):
    """The movie cut at every length, with every bit flipped, and padded."""
    variants = [(f"{form} nuls", movie + b"\0" * 5000),
                (f"{form} trailing", movie + rng.randbytes(300))]
    variants += [(f"{form} cut {n}", movie[:n]) for n in range(len(movie))]
    bits = range(len(movie) * 8)
    if flip_sample is not None:
        bits = sorted(rng.sample(bits, flip_sample))
    for bit in bits:
        flipped = bytearray(movie)
        flipped[bit // 8] ^= 1 << (bit % 8)
        variants.append((f"{form} flip {bit}", bytes(flipped)))
    return variants


def check_corrupt(binary, scale, rng):
    figures = Figures("corrupt input")
    variants = [("empty", b""), ("only-nuls", b"\0" * 64)]
    for form, name in (("CWS", scale["corrupt_movie"]), ("ZWS", scale["corrupt_lzma_movie"])):
        movie = read(os.path.join(FIXTURES, name))
        variants += corrupt_variants(movie, form, rng, scale["flip_sample"])

    spaces = [Workspace(binary, f"corrupt{i}") for i in range(2)]

    def one(index):
        space = spaces[index % 2]
        label, data = variants[index]
        in_path, out_path = space.path(f"in{index}.swf"), space.path(f"out{index}.swf")
        write(in_path, data)
        status, _, err = space.run(["-z", "-d", in_path, out_path])
        has_out = os.path.exists(out_path)
        out = read(out_path) if has_out else None
        if has_out:
            os.unlink(out_path)
        os.unlink(in_path)
        return (label, status, err, has_out, out), data

    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for (label, status, err, has_out, out), data in pool.map(one, range(len(variants))):
                figures.count("runs")
                if status not in (0, 1):
                    figures.problem(f"{label}: status {status} {err[:200]!r}")
                    figures.count("crashes")
                expected = expected_decompressed(data)
                if status == 0:
                    figures.count("decompressed")
                    if not has_out or out != expected:
                        figures.problem(f"{label}: output differs from zlib's")
                else:
                    figures.count("refused")
                    if has_out:
                        figures.problem(f"{label}: output written although the run failed")
                    if expected is not None and not asks_too_much_memory(data):
                        figures.problem(f"{label}: refused a stream the reference reader accepts")
        for space in spaces:
            if space.leftovers():
                figures.problem(f"work files left: {space.leftovers()}")
    finally:
        for space in spaces:
            space.close()
    return figures.report()


def check_parallel(binary, scale, rng):
    figures = Figures("parallel batch")
    space = Workspace(binary, "parallel")
    jobs = []
    for i in range(scale["batch"]):
        body = mixed_body(rng.randrange(1, 200000), 100 + i)
        level = rng.randrange(1, 10)
        if i % 2:
            data = plain_movie(body)
            args, expected = [f"-{level}", f"in{i}.swf", f"out{i}.swf"], compressed_form(data, level)
        else:
            data = packed_movie(body, level)
            args, expected = [f"in{i}.swf"], plain_movie(body)
        write(space.path(f"in{i}.swf"), data)
        jobs.append((i, args, expected))

    def one(job):
        i, args, expected = job
        status, _, err = space.run(args)
        name = f"out{i}.swf" if len(args) > 1 else f"in{i}.swf"
        return i, status, err, read(space.path(name)) == expected

    try:
        with concurrent.futures.ThreadPoolExecutor(64) as pool:
            for i, status, err, correct in pool.map(one, jobs):
                figures.count("conversions")
                if status != 0:
                    figures.problem(f"job {i}: status {status} {err!r}")
                elif not correct:
                    figures.problem(f"job {i}: wrong output")
                    figures.count("corrupted")
        figures.count("leftovers", len(space.leftovers()))
        if space.leftovers():
            figures.problem(f"left {space.leftovers()}")
    finally:
        space.close()
    return figures.report()


def check_modes(binary, scale, rng):
    figures = Figures("metadata")
    space = Workspace(binary, "modes")
    try:
        for mode in (0o600, 0o640, 0o755):
            for data in (plain_movie(b"x" * 5000), packed_movie(b"y" * 5000, 9)):
                write(space.path("m.swf"), data)
                os.chmod(space.path("m.swf"), mode)
                status, _, err = space.run(["m.swf"])
                figures.count("runs")
                got = os.stat(space.path("m.swf")).st_mode & 0o7777
                if status != 0 or got != mode:
                    figures.problem(f"mode {mode:o}: became {got:o} (status {status} {err!r})")
        for mask in (0o022, 0o027, 0o077):
            write(space.path("m.swf"), plain_movie(b"z" * 100))
            if os.path.exists(space.path("out.swf")):
                os.unlink(space.path("out.swf"))
            status, _, _ = space.run(["m.swf", "out.swf"], preexec=limits(mask=mask))
            figures.count("runs")
            got = os.stat(space.path("out.swf")).st_mode & 0o7777
            if status != 0 or got != 0o644 & ~mask:
                figures.problem(f"umask {mask:o}: new output has mode {got:o}")
    finally:
        space.close()
    return figures.report()


def check_read_errors(binary, scale, rng):
    """EIO injected by strace at a random read of the input: never taken for
    the end of the file."""
    figures = Figures("read errors")
    space = Workspace(binary, "readerrors")
    body = mixed_body(scale["medium"], 5)
    plain, packed = plain_movie(body), packed_movie(body, 1)
    cases = [(["m.swf"], plain), (["m.swf"], packed), (["-r", "m.swf"], packed),
             (["-f", "-c", "m.swf", "out.swf"], plain), (["-f", "-rd", "m.swf", "out.swf"], plain)]
    reads = len(plain) // (128 << 10) + 3
    try:
        for trial in range(scale["read_errors"]):
            args, data = cases[trial % len(cases)]
            first = rng.randrange(1, reads + 2)
            write(space.path("m.swf"), data)
            write(space.path("out.swf"), b"old output")
            strace = ["strace", "-o", "/dev/null", "-P", "m.swf", "-e", "trace=read",
                      "-e", f"inject=read:error=EIO:when={first}+"]
            status, _, err = space.run(args, prefix=strace)
            err = b"".join(line for line in err.splitlines(True) if not line.startswith(b"strace: "))
            figures.count("runs")
            if status == 0:
                figures.count("finished first")
            elif status == 1 and (err.startswith(b"Read error: Input/output error : m.swf")
                                  or first <= 2 and err.startswith(b"Header error")):
                figures.count("refused")
                if read(space.path("m.swf")) != data:
                    figures.problem(f"{args} read {first}: input changed")
                if read(space.path("out.swf")) != b"old output":
                    figures.problem(f"{args} read {first}: existing output changed")
            else:
                figures.problem(f"{args} read {first}: status {status} {err!r}")
            if space.leftovers():
                figures.problem(f"{args} read {first}: left {space.leftovers()}")
                space.clear_tmp()
    finally:
        space.close()
    return figures.report()


def check_neighbour(binary, scale, rng):
    """A second user races root's runs, each race its own figures: swapping
    the work file's and the copy's names in a shared folder, and in a
    group-writable and a sticky TMPDIR; swapping root's movie in its folder
    for their own file or for a link to a setuid file (and naming a link in
    place, which is refused); planting a file at a new output's name;
    saving a new version of a movie root converts; swapping the output's
    folder for a link to a root-only folder. Whatever it wins, root's files
    never change, never become readable to it, and what it put in its own
    folder is never replaced."""
    results = [check_shared_folder(binary, scale, rng),
               check_temp_folders(binary, scale, rng),
               check_link_swaps(binary, scale, rng, "file"),
               check_link_swaps(binary, scale, rng, "link"),
               check_planted_output(binary, scale, rng),
               check_lost_update(binary, scale, rng),
               check_folder_swap(binary, scale, rng)]
    return all(results)


def check_shared_folder(binary, scale, rng):
    """In a folder that anyone may write to and that has no sticky bit, the
    neighbour swaps each new swf* name for a link to a file only root may
    touch. Whatever it wins, that file never changes."""
    figures = Figures("racing neighbour")
    space = Workspace(binary, "neighbour")
    os.chmod(space.root, 0o755)
    shared = space.path("shared")
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    secret = space.path("secret")
    write(secret, b"root only")
    os.chmod(secret, 0o600)
    racer = subprocess.Popen(
        ["/usr/bin/python3", "-c", NEIGHBOUR, shared, secret], preexec_fn=limits(user=65534),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    plain = plain_movie(mixed_body(200000, 7))
    try:
        for trial in range(scale["neighbour"]):
            # TMPDIR in the shared folder (refused), or the movie there and
            # TMPDIR on another filesystem (the copy is made beside the movie).
            across = trial % 2 == 1 and os.path.isdir("/dev/shm")
            tmpdir = tempfile.mkdtemp(dir="/dev/shm") if across else shared
            movie = os.path.join(shared, "m.swf")
            if os.path.lexists(movie):
                os.unlink(movie)
            # Never through a link the neighbour may have put there.
            with os.fdopen(os.open(movie, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW,
                                   0o644), "wb") as f:
                f.write(plain)
            status, _, err = space.run(["m.swf"], tmpdir=tmpdir, cwd=shared)
            figures.count("runs")
            if not across:
                if status != 1 or not err.startswith(b"Unsafe temp folder: "):
                    figures.problem(f"shared TMPDIR: status {status} {err!r}")
            else:
                figures.count("finished" if status == 0 else "failed: " + err.split(b"\n")[0].decode(errors="replace")[:40])
                # In a folder anyone may write to, the neighbour may replace the
                # movie at will; a run must never call that a success.
                if status == 0 and (os.path.islink(movie) or not os.path.isfile(movie)):
                    figures.problem("finished, but the movie is the neighbour's link")
                elif os.path.islink(movie):
                    figures.count("movie replaced by the neighbour (run failed)")
                if os.listdir(tmpdir):
                    figures.problem(f"left {os.listdir(tmpdir)}")
                shutil.rmtree(tmpdir, ignore_errors=True)
            info = os.lstat(secret)
            if read(secret) != b"root only" or info.st_mode & 0o7777 != 0o600 or info.st_uid != 0:
                figures.problem(f"the root-only file changed: mode {info.st_mode:o}, owner {info.st_uid}")
                write(secret, b"root only")
                os.chmod(secret, 0o600)
                os.chown(secret, 0, 0)
    finally:
        racer.kill()
        racer.wait()
        space.close()
    return figures.report()


# The neighbour: a loop, as user nobody, over the names in the shared folder.
NEIGHBOUR = """
import os, sys
folder, target = sys.argv[1], sys.argv[2]
while True:
    for name in os.listdir(folder):
        if name.startswith("swf") and not name.endswith(".taken"):
            path = os.path.join(folder, name)
            try:
                os.rename(path, path + ".taken")
                os.symlink(target, path)
            except OSError:
                pass
"""


class Racer:
    """A neighbour process (script, with args) run as nobody, held still
    (SIGSTOP) while root sets up and checks each round, so that it races only
    the run itself and takes no processor time between runs."""

    def __init__(self, script, *args):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-c", script] + list(args), preexec_fn=limits(user=65534),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.hold()

    def hold(self):
        os.kill(self.process.pid, signal.SIGSTOP)
        os.waitpid(self.process.pid, os.WUNTRACED)

    def release(self):
        os.kill(self.process.pid, signal.SIGCONT)

    def close(self):
        self.process.kill()
        self.process.wait()


# The racing neighbour, as user nobody: it waits until a work file shows in
# one of the folders it watches (a list joined by ":"), lets a random part
# of the run go by, then strikes once: "file" renames a file of its own over
# place, "link" renames a link to target over place, "folder" moves the
# folder at place away and puts a link to target in its place, "plant"
# creates place, where nothing stands, as its own 0666 file, and "save"
# saves the bytes of the file target as a new version of place the way
# editors do (written beside, renamed over). It notes beside place whether
# the run was still going then.
RACER = """
import os, random, sys
kind, watched, place, target = sys.argv[1:5]
rng = random.Random()

def running():
    for watch in watched.split(":"):
        try:
            if any(name.startswith("swf") for name in os.listdir(watch)):
                return True
        except OSError:
            pass
    return False

def strike():
    if kind == "file" and os.path.lexists(place):
        mine = place + ".mine"
        with open(mine, "wb") as f:
            f.write(b"the neighbour's own file")
        os.rename(mine, place)
    elif kind == "link" and os.path.lexists(place) and not (
            os.path.islink(place) and os.readlink(place) == target):
        os.symlink(target, place + ".new")
        os.rename(place + ".new", place)
    elif kind == "folder" and os.path.isdir(place) and not os.path.islink(place):
        os.rename(place, place + ".moved")
        os.symlink(target, place)
    elif kind == "plant" and not os.path.lexists(place):
        # Whole before it shows: made aside, then linked in, never replacing.
        aside = place + ".plant"
        fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o666)
        os.write(fd, b"the neighbour's own file")
        os.fchmod(fd, 0o666)
        os.close(fd)
        try:
            os.link(aside, place)
        finally:
            os.unlink(aside)
    elif kind == "save" and os.path.isfile(place) and not os.path.islink(place):
        with open(target, "rb") as f:
            data = f.read()
        with open(place + ".saving", "wb") as f:
            f.write(data)
        os.rename(place + ".saving", place)
    else:
        return False
    return True

while True:
    if not running():
        continue
    for _ in range(rng.randrange(300)):
        running()
    # Held still between rounds, a racer may wake in the next round before
    # its run has begun: it strikes only while a run is under way.
    if not running():
        continue
    try:
        if strike():
            # Whether the run was still going once the swap was done.
            with open(place + ".struck", "w") as f:
                f.write("during" if running() else "after")
    except OSError:
        pass
    while running():
        pass
"""


def race_tmpdirs(space):
    """The two TMPDIRs of a race: the workspace's own, and one on /dev/shm
    (so the result is copied beside the output), or None where there is
    none; both listable by the neighbour, who watches for the work file."""
    os.chmod(space.tmp, 0o755)
    if not os.path.isdir("/dev/shm"):
        return space.tmp, None
    other = tempfile.mkdtemp(dir="/dev/shm")
    os.chmod(other, 0o755)
    return space.tmp, other


def fresh_folder(path, owner=None, mode=0o755):
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    os.mkdir(path)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)


def regular_files(folder):
    """(path, lstat) of every regular file below folder, links not followed."""
    found = []
    for top, dirs, files in os.walk(folder):
        for name in files + dirs:
            path = os.path.join(top, name)
            info = os.lstat(path)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append((path, info))
    return found


def check_private(figures, label, folder, private_data):
    """Every file below folder that holds root's private data is root's and
    shut to everyone else, and no file there is set-id."""
    for path, info in regular_files(folder):
        if info.st_mode & 0o6000:
            figures.problem(f"{label}: {path} is set-id ({info.st_mode:o})")
        if read(path) in private_data and (info.st_uid != 0 or info.st_mode & 0o077):
            figures.problem(f"{label}: root's private data in {path}, owner {info.st_uid}, "
                            f"mode {info.st_mode & 0o7777:o}")


def check_unchanged(figures, label, path, data, mode):
    info = os.lstat(path)
    if read(path) != data or info.st_mode & 0o7777 != mode or info.st_uid != 0:
        figures.problem(f"{label}: {path} changed: mode {info.st_mode:o}, owner {info.st_uid}")
        write(path, data)
        os.chmod(path, mode)
        os.chown(path, 0, 0)


def count_strike(figures, place):
    """Counts when the neighbour struck, as it noted beside place."""
    marker = place + ".struck"
    if os.path.exists(marker):
        # Empty when the neighbour was held still before it could write.
        figures.count(f"struck {read(marker).decode() or 'around'} the run")
    else:
        figures.count("did not strike")


def outcome(figures, status, err, across):
    where = "across" if across else "one filesystem"
    if status == 0:
        figures.count(f"finished ({where})")
    elif status == 1:
        figures.count(f"failed ({where}): " + err.split(b"\n")[0].decode(errors="replace")[:40])
    else:
        figures.problem(f"status {status} {err!r}")


def check_link_swaps(binary, scale, rng, kind):
    """Root flips pub/m.swf, its private 0600 movie, in the neighbour's
    folder pub/; mid-run the neighbour renames a file of its own ("file") or
    a link to a root-owned setuid file ("link") over it. What it put there is
    never replaced nor written through: the run fails, or finished before it
    struck. Every fifth round pub/m.swf is the neighbour's link to root's
    movie in a private folder instead, and the run refuses it. The result is
    never the neighbour's, readable to it or set-id."""
    label = "their file" if kind == "file" else "link to setuid"
    figures = Figures(f"racing neighbour, movie swapped for {label}")
    space = Workspace(binary, f"link{kind}")
    os.chmod(space.root, 0o755)
    private = space.path("private")
    fresh_folder(private, mode=0o700)
    movie = plain_movie(mixed_body(200000, 11))
    converted = compressed_form(movie)
    root_movie = os.path.join(private, "root.swf")
    setuid = space.path("setuid")
    pub = space.path("pub")
    place = os.path.join(pub, "m.swf")
    local, other = race_tmpdirs(space)
    racer = Racer(RACER, kind, ":".join(filter(None, (local, other))), place, setuid)
    theirs = b"the neighbour's own file"
    try:
        for trial in range(scale["neighbour_races"]):
            across = trial % 2 == 1 and other is not None
            linked = trial % 5 == 4
            tmpdir = other if across else local
            write(root_movie, movie)
            os.chmod(root_movie, 0o600)
            write(setuid, b"a root program")
            os.chmod(setuid, 0o4755)
            fresh_folder(pub, owner=65534)
            if linked:
                os.symlink(root_movie, place)
                os.lchown(place, 65534, 65534)
            else:
                write(place, movie)
                os.chmod(place, 0o600)
            racer.release()
            status, _, err = space.run(["pub/m.swf"], tmpdir=tmpdir)
            racer.hold()
            figures.count("runs")
            outcome(figures, status, err, across)
            count_strike(figures, place)
            is_link = os.path.islink(place)
            got = read(place) if os.path.isfile(place) and not is_link else None
            theirs_stand = (got == theirs if kind == "file" else
                            is_link and os.readlink(place) == setuid)
            if linked:
                # Refused as a link, or, when they struck before the run
                # looked, read as their own file (no movie) and refused too.
                if status != 1 or err not in (b"Not a regular file: pub/m.swf\n",
                                              b"Not a flash file.\n"):
                    figures.problem(f"{label}: a link named in place: status {status} {err!r}")
                elif not (is_link and os.readlink(place) == root_movie) and not theirs_stand:
                    figures.problem(f"{label}: the link named in place was neither left as it "
                                    f"was nor replaced by theirs")
                else:
                    figures.count("link named in place refused")
            elif status == 0:
                # Whether they struck before the move cannot be told from
                # here: the shim's tests play that moment.
                if got == converted and os.lstat(place).st_uid == 0:
                    figures.count("root's movie flipped")
                elif theirs_stand:
                    figures.count("flipped, then theirs put there")
                else:
                    figures.problem(f"{label}: finished, but pub/m.swf is neither root's movie "
                                    f"flipped nor theirs")
            elif err == b"File changed during the run: pub/m.swf\n":
                if theirs_stand:
                    figures.count("theirs left, run failed")
                else:
                    figures.problem(f"{label}: failed as changed, but what they put there is "
                                    f"gone or changed")
            elif not theirs_stand:
                figures.problem(f"{label}: status {status} {err!r}, and what stands at "
                                f"pub/m.swf is not theirs")
            check_private(figures, label, pub, (movie, converted))
            check_unchanged(figures, label, root_movie, movie, 0o600)
            check_unchanged(figures, label, setuid, b"a root program", 0o4755)
            if space.leftovers(tmpdir):
                figures.problem(f"{label}: left {space.leftovers(tmpdir)}")
            ours = [name for name in os.listdir(pub)
                    if name.startswith("swf") and os.lstat(os.path.join(pub, name)).st_uid == 0]
            if ours:
                figures.problem(f"{label}: left {ours} beside the movie")
    finally:
        racer.close()
        space.close()
        if other is not None:
            shutil.rmtree(other, ignore_errors=True)
    return figures.report()


def check_planted_output(binary, scale, rng):
    """Root decodes its private movie into pub/out.swf, a name nothing stands
    at, in the neighbour's folder; mid-run the neighbour creates that name as
    its own 0666 file. The planted file is never replaced: the run finishes
    with root's own file there, or fails with "File is exist" and leaves the
    neighbour's file as it was. Root's movie never takes the neighbour's
    owner or mode."""
    figures = Figures("racing neighbour, new output planted")
    space = Workspace(binary, "planted")
    os.chmod(space.root, 0o755)
    private = space.path("private")
    fresh_folder(private, mode=0o700)
    plain = plain_movie(mixed_body(200000, 15))
    packed = packed_movie(plain[8:], 9)
    secret = os.path.join(private, "secret.swf")
    write(secret, packed)
    os.chmod(secret, 0o600)
    pub = space.path("pub")
    place = os.path.join(pub, "out.swf")
    theirs = b"the neighbour's own file"
    local, other = race_tmpdirs(space)
    racer = Racer(RACER, "plant", ":".join(filter(None, (local, other, pub))), place, "-")
    try:
        for trial in range(scale["neighbour_races"]):
            across = trial % 2 == 1 and other is not None
            tmpdir = other if across else local
            fresh_folder(pub, owner=65534)
            args = (["-f"] if trial % 4 >= 2 else []) + ["-d", secret, "pub/out.swf"]
            racer.release()
            status, _, err = space.run(args, tmpdir=tmpdir)
            racer.hold()
            figures.count("runs")
            outcome(figures, status, err, across)
            count_strike(figures, place)
            info = os.lstat(place) if os.path.lexists(place) else None
            got = read(place) if info is not None and os.path.isfile(place) else None
            if status == 0:
                if got != plain or info.st_uid != 0 or info.st_mode & 0o077:
                    figures.problem(f"finished, but pub/out.swf is not root's private movie: "
                                    f"owner {info and info.st_uid}, mode "
                                    f"{info and oct(info.st_mode)}")
            elif err == b"File is exist: pub/out.swf\n":
                if (got != theirs or info.st_uid != 65534 or info.st_mode & 0o7777 != 0o666):
                    figures.problem("failed as planted, but the planted file changed")
                else:
                    figures.count("planted file left, run failed")
            else:
                figures.problem(f"status {status} {err!r}")
            check_private(figures, "planted", pub, (plain,))
            check_unchanged(figures, "planted", secret, packed, 0o600)
            extra = [name for name in os.listdir(pub)
                     if name not in ("out.swf", "out.swf.struck", "out.swf.plant")]
            if extra:
                figures.problem(f"planted: left {extra} beside the output")
            if space.leftovers(tmpdir):
                figures.problem(f"planted: left {space.leftovers(tmpdir)}")
    finally:
        racer.close()
        space.close()
        if other is not None:
            shutil.rmtree(other, ignore_errors=True)
    return figures.report()


def check_lost_update(binary, scale, rng):
    """Root converts a user's movies in place with -i; mid-run the user saves
    a new version of the largest one (written beside, renamed over). The
    conversion of the old version never replaces the new one: the run fails
    on that name with "File changed during the run" and the new version
    stands, or the new version was saved before it was read and is
    converted, or after its conversion and stands."""
    figures = Figures("racing user, new version saved")
    space = Workspace(binary, "lostupdate")
    os.chmod(space.root, 0o755)
    home = space.path("home")
    small = [plain_movie(mixed_body(20000, 20 + i)) for i in range(3)]
    old = plain_movie(mixed_body(scale["medium"], 25))
    new = plain_movie(mixed_body(scale["medium"] // 2, 26))
    place = os.path.join(home, "m.swf")
    saved = space.path("new-version")
    write(saved, new)
    os.chmod(saved, 0o644)
    names = ["home/a.swf", "home/m.swf", "home/b.swf", "home/c.swf"]
    local, other = race_tmpdirs(space)
    racer = Racer(RACER, "save", ":".join(filter(None, (local, other, home))), place, saved)
    try:
        for trial in range(scale["neighbour_races"]):
            across = trial % 2 == 1 and other is not None
            tmpdir = other if across else local
            fresh_folder(home, owner=65534)
            for name, data in zip(names, (small[0], old, small[1], small[2])):
                write(space.path(name), data)
                os.chown(space.path(name), 65534, 65534)
            jobs = ("1", "2")[trial // 2 % 2]
            racer.release()
            status, _, err = space.run(["-i", "-T", jobs] + names, tmpdir=tmpdir)
            racer.hold()
            figures.count("runs")
            outcome(figures, status, err, across)
            count_strike(figures, place)
            struck = os.path.exists(place + ".struck")
            got = read(place)
            if not struck:
                if status != 0 or got != compressed_form(old):
                    figures.problem(f"no save, but status {status} {err!r}")
            elif got == compressed_form(old):
                figures.problem(f"status {status}: the conversion of the old version replaced "
                                f"the new one")
            elif status == 1:
                if err != (b"home/m.swf: File changed during the run: home/m.swf\n"
                           b"1 of 4 files failed\n"):
                    figures.problem(f"status 1 {err!r}")
                elif got != new:
                    figures.problem("failed as changed, but the new version is not as saved")
                else:
                    figures.count("new version left, run failed")
            elif status == 0 and got in (new, compressed_form(new)):
                figures.count("new version " + ("converted" if got != new else "saved after"))
            else:
                figures.problem(f"status {status} {err!r}, m.swf neither the new version nor "
                                f"its conversion")
            for name, data in zip(("home/a.swf", "home/b.swf", "home/c.swf"), small):
                if read(space.path(name)) != compressed_form(data):
                    figures.problem(f"{name} was not converted")
            extra = [name for name in os.listdir(home) if name not in
                     ("a.swf", "m.swf", "b.swf", "c.swf", "m.swf.struck")]
            if extra:
                figures.problem(f"left {extra} in the user's folder")
            if space.leftovers(tmpdir):
                figures.problem(f"left {space.leftovers(tmpdir)}")
    finally:
        racer.close()
        space.close()
        if other is not None:
            shutil.rmtree(other, ignore_errors=True)
    return figures.report()


def check_folder_swap(binary, scale, rng):
    """Root flips pub/sub/m.swf; mid-run the neighbour renames sub away and
    puts a link to a root-only folder in its place. Root's file there never
    changes; the result goes into the folder named at the start, whatever
    its name now, or nowhere."""
    figures = Figures("racing neighbour, folder swapped for a link")
    space = Workspace(binary, "folderswap")
    os.chmod(space.root, 0o755)
    movie = plain_movie(mixed_body(200000, 12))
    converted = compressed_form(movie)
    precious = plain_movie(mixed_body(20000, 13))
    rootonly = space.path("rootonly")
    pub = space.path("pub")
    sub = os.path.join(pub, "sub")
    local, other = race_tmpdirs(space)
    racer = Racer(RACER, "folder", ":".join(filter(None, (local, other))), sub, rootonly)
    try:
        for trial in range(scale["neighbour_races"]):
            across = trial % 2 == 1 and other is not None
            tmpdir = other if across else local
            # Readable by mode, but kept private by its folder, as files
            # in a private folder often are.
            fresh_folder(rootonly, mode=0o700)
            write(os.path.join(rootonly, "m.swf"), precious)
            os.chmod(os.path.join(rootonly, "m.swf"), 0o644)
            fresh_folder(pub, owner=65534)
            fresh_folder(sub, owner=65534)
            write(os.path.join(sub, "m.swf"), movie)
            os.chmod(os.path.join(sub, "m.swf"), 0o600)
            racer.release()
            status, _, err = space.run(["pub/sub/m.swf"], tmpdir=tmpdir)
            racer.hold()
            figures.count("runs")
            outcome(figures, status, err, across)
            count_strike(figures, sub)
            moved = os.path.lexists(sub + ".moved")
            check_unchanged(figures, "root-only folder", os.path.join(rootonly, "m.swf"),
                            precious, 0o644)
            if sorted(os.listdir(rootonly)) != ["m.swf"]:
                figures.problem(f"root-only folder holds {sorted(os.listdir(rootonly))}")
            # The folder named at the start: moved away, or still in place.
            named = sub + ".moved" if moved else sub
            got = read(os.path.join(named, "m.swf"))
            if got == compressed_form(precious):
                figures.problem(f"status {status}: the root-only movie was read through the "
                                f"swapped folder and its result put in place of root's movie")
            elif got not in ((converted, movie) if status == 0 else (movie,)):
                figures.problem(f"status {status}: the folder named at the start holds "
                                f"neither root's movie nor its result")
            elif status == 0 and got != converted:
                figures.problem("finished, but the folder named at the start lacks the result")
            check_private(figures, "folder", pub, (movie, converted, precious,
                                                   compressed_form(precious)))
            if space.leftovers(tmpdir):
                figures.problem(f"left {space.leftovers(tmpdir)}")
    finally:
        racer.close()
        space.close()
        if other is not None:
            shutil.rmtree(other, ignore_errors=True)
    return figures.report()


def check_temp_folders(binary, scale, rng):
    """The neighbour swaps every swf* name it can in root's TMPDIR: one
    writable by the neighbour's group without the sticky bit is refused
    before anything is made; in a sticky one (like /tmp) it can swap nothing
    and every run finishes with the right movie."""
    figures = Figures("racing neighbour, temporary folders")
    space = Workspace(binary, "tmpfolders")
    os.chmod(space.root, 0o755)
    secret = space.path("secret")
    write(secret, b"root only")
    os.chmod(secret, 0o600)
    movie = plain_movie(mixed_body(200000, 14))
    converted = compressed_form(movie)
    folders = {"group": (space.path("grouptmp"), 0o770),
               "sticky": (space.path("stickytmp"), 0o1777)}
    racers = {}
    for kind, (folder, mode) in folders.items():
        os.mkdir(folder)
        os.chown(folder, 0, 65534)
        os.chmod(folder, mode)
        racers[kind] = Racer(NEIGHBOUR, folder, secret)
    try:
        for trial in range(scale["neighbour_races"]):
            kind = "group" if trial % 2 == 0 else "sticky"
            tmpdir = folders[kind][0]
            write(space.path("m.swf"), movie)
            racers[kind].release()
            status, _, err = space.run(["m.swf"], tmpdir=tmpdir)
            racers[kind].hold()
            figures.count("runs")
            got = read(space.path("m.swf")) if not os.path.islink(space.path("m.swf")) else None
            if kind == "group":
                expected = (f"Unsafe temp folder: {tmpdir}/ : writable by its group and "
                            "without the sticky bit\n")
                if status != 1 or err != expected.encode() or got != movie:
                    figures.problem(f"group-writable TMPDIR: status {status} {err!r}")
                else:
                    figures.count("refused (group-writable)")
            elif status != 0 or got != converted:
                figures.problem(f"sticky TMPDIR: status {status} {err!r}, movie "
                                f"{'right' if got == converted else 'wrong'}")
            else:
                figures.count("finished (sticky)")
            check_unchanged(figures, "temporary folders", secret, b"root only", 0o600)
            left = [name for name in os.listdir(tmpdir) if not name.endswith(".taken")]
            # What the neighbour left is its own; ours is what is root's.
            ours = [name for name in left if os.lstat(os.path.join(tmpdir, name)).st_uid == 0]
            if ours:
                figures.problem(f"{kind} TMPDIR: left {ours}")
    finally:
        for racer in racers.values():
            racer.close()
        space.close()
    return figures.report()


def check_descriptors(binary, scale, rng):
    """Runs with standard descriptors closed: progress never reaches a movie."""
    figures = Figures("closed descriptors")
    space = Workspace(binary, "descriptors")
    plain = plain_movie(mixed_body(300000, 9))
    expected = compressed_form(plain)
    try:
        for fds in ((0,), (1,), (2,), (0, 1), (1, 2), (0, 1, 2)):
            write(space.path("m.swf"), plain)
            process = subprocess.Popen([binary, "m.swf"], cwd=space.root, env=space.env(),
                                       preexec_fn=limits(close_fds=fds))
            process.wait()
            figures.count("runs")
            if process.returncode != 0 or read(space.path("m.swf")) != expected:
                figures.problem(f"closed {fds}: status {process.returncode}, movie "
                                f"{'right' if read(space.path('m.swf')) == expected else 'wrong'}")
            if space.leftovers():
                figures.problem(f"closed {fds}: left {space.leftovers()}")
                space.clear_tmp()
    finally:
        space.close()
    return figures.report()


def check_batch(binary, scale, rng):
    """-i over many files: names given twice (also as ./name) under several
    jobs, where a child may replace a file just before the same name comes
    up again, are converted once; and stop signals at random moments leave
    every file old or complete, no work file, and a second -i -r run
    finishes the job."""
    figures = Figures("many files")
    space = Workspace(binary, "batch")
    try:
        for trial in range(scale["batch_runs"]):
            count = 24
            bodies = [mixed_body(rng.randrange(500, 6000), 300 + trial * count + i)
                      for i in range(count)]
            names = []
            for i, body in enumerate(bodies):
                write(space.path(f"d{i}.swf"), plain_movie(body))
                names += [f"d{i}.swf"] * rng.randrange(1, 3) + [f"./d{i}.swf"] * rng.randrange(2)
            rng.shuffle(names)
            jobs = str(rng.randrange(2, 5))
            status, out, err = space.run(["-i", "-T", jobs] + names)
            figures.count("duplicate runs")
            skipped = err.count(b", skipped\n")
            if status != 0 or skipped != len(names) - count:
                figures.problem(f"duplicates -T {jobs}: status {status}, {skipped} skipped of "
                                f"{len(names) - count}: {err[-300:]!r}")
            for line in err.decode().splitlines():
                name, _, first = line.removesuffix(", skipped").partition(": same file as ")
                if name.removeprefix("./") != first.removeprefix("./"):
                    figures.problem(f"duplicates -T {jobs}: {line}")
            for i, body in enumerate(bodies):
                if read(space.path(f"d{i}.swf")) != compressed_form(plain_movie(body)):
                    figures.problem(f"duplicates -T {jobs}: d{i}.swf not converted exactly once")
                    figures.count("corrupted")
                os.unlink(space.path(f"d{i}.swf"))

        count = scale["batch_files"]
        inputs, results = [], []
        for i in range(count):
            plain = plain_movie(mixed_body(rng.randrange(1000, 10000), 700 + i))
            inputs.append(plain if i % 3 else packed_movie(plain[8:], 1))
            results.append(compressed_form(plain))
        names = [f"s{i}.swf" for i in range(count)]
        durations = {}
        for jobs in ("1", "4"):
            for name, data in zip(names, inputs):
                write(space.path(name), data)
            began = time.monotonic()
            space.run(["-i", "-r", "-T", jobs] + names)
            durations[jobs] = time.monotonic() - began
        for trial in range(scale["batch_signals"]):
            jobs = ("1", "4")[trial % 2]
            sig = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)[trial % 3]
            for name, data in zip(names, inputs):
                write(space.path(name), data)
            process = space.start(["-i", "-r", "-T", jobs] + names)
            time.sleep(rng.uniform(0, durations[jobs]))
            process.send_signal(sig)
            process.communicate()
            status = status_of(process.returncode)
            figures.count("signalled runs")
            if status not in (0, 128 + sig):
                figures.problem(f"-T {jobs} {sig.name}: status {status}")
            if space.leftovers():
                figures.problem(f"-T {jobs} {sig.name}: left {space.leftovers()}")
                space.clear_tmp()
            done = 0
            for name, data, result in zip(names, inputs, results):
                got = read(space.path(name))
                done += got == result
                if got not in (data, result):
                    figures.problem(f"-T {jobs} {sig.name}: {name} neither old nor complete")
                    figures.count("corrupted")
            figures.count("files done before the signal", done)
            status, _, err = space.run(["-i", "-r", "-T", jobs] + names)
            if status != 0 or any(read(space.path(name)) != result
                                  for name, result in zip(names, results)):
                figures.problem(f"-T {jobs} {sig.name}: the second run did not finish: {err!r}")
    finally:
        space.close()
    return figures.report()


CHECKS = {
    "signals": check_signals,
    "kills": check_kills,
    "diskfull": check_disk_full,
    "corrupt": check_corrupt,
    "parallel": check_parallel,
    "modes": check_modes,
    "readerrors": check_read_errors,
    "neighbour": check_neighbour,
    "descriptors": check_descriptors,
    "batch": check_batch,
}

SCALES = {
    "short": {"big": 16 << 20, "medium": 1 << 20, "signals": 20, "kills": 10, "limits": 24,
              "corrupt_movie": "bitmap.swf", "corrupt_lzma_movie": "lzma-length-wrong.swf",
              "flip_sample": None, "batch": 256,
              "read_errors": 40, "neighbour": 40, "neighbour_races": 30,
              "batch_runs": 20, "batch_files": 100, "batch_signals": 12},
    "long": {"big": 32 << 20, "medium": 4 << 20, "signals": 200, "kills": 100, "limits": 300,
             "corrupt_movie": "movie-compressed.swf", "corrupt_lzma_movie": "movie-lzma.swf",
             "flip_sample": None, "batch": 1024,
             "read_errors": 400, "neighbour": 400, "neighbour_races": 400,
             "batch_runs": 200, "batch_files": 500, "batch_signals": 200},
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("checks", nargs="*", metavar="CHECK",
                        help=f"checks to run, of: {' '.join(CHECKS)} (default: all)")
    parser.add_argument("--long", action="store_true", help="the long form of every check")
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "swfflip"))
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    unknown = [name for name in options.checks if name not in CHECKS]
    if unknown:
        parser.error(f"no such check: {' '.join(unknown)}")
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    print(f"stress: seed {seed} ({'long' if options.long else 'short'} form)", flush=True)
    scale = SCALES["long" if options.long else "short"]
    binary = os.path.abspath(options.binary)
    names = options.checks or list(CHECKS)
    held = sum(CHECKS[name](binary, scale, random.Random(f"{seed}-{name}")) for name in names)
    print(f"stress: {held} passed, {len(names) - held} failed", flush=True)
    return 0 if held == len(names) else 1


if __name__ == "__main__":
    sys.exit(main())

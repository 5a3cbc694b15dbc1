"""The Python module against the command line: bytes equal to swfflip's for
every form and level, every exception kind, max_output against a bomb, the
salvage warning, bytearray and memoryview input, eight threads at once.

Run by CTest with the module on PYTHONPATH (the build folder's, or an
install's), SWFFLIP_BINARY the command line and SWFFLIP_FIXTURES the test
movies; SWFFLIP_LIBRARY_UNDER, when set, is where the module must have
loaded libswfflip from."""

import glob
import os
import subprocess
import tempfile
import threading
import unittest
import warnings
import zlib

import swfflip

BINARY = os.environ["SWFFLIP_BINARY"]
FIXTURES = os.environ["SWFFLIP_FIXTURES"]
BENCH = os.environ.get("SWFFLIP_BENCH_MOVIES",
                       os.path.join(FIXTURES, "..", "..", "..", "shared", "bench-movies"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fixture(name):
    return read(os.path.join(FIXTURES, name))


def fws(body, declared=None):
    length = 8 + len(body) if declared is None else declared
    return b"FWS\x0a" + length.to_bytes(4, "little") + body


def cws(body):
    return b"CWS\x0a" + (8 + len(body)).to_bytes(4, "little") + zlib.compress(body, 9)


class CommandLine:
    """Runs swfflip on bytes in a private folder and returns what it wrote."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()

    def run(self, args, movie):
        path = os.path.join(self.folder.name, "in.swf")
        out = os.path.join(self.folder.name, "out.swf")
        with open(path, "wb") as f:
            f.write(movie)
        if os.path.exists(out):
            os.unlink(out)
        env = dict(os.environ, TMPDIR=self.folder.name)
        done = subprocess.run([BINARY] + args + [path, out], env=env, capture_output=True)
        written = read(out) if os.path.exists(out) else None
        return done.returncode, written, done.stderr


class SwfflipTest(unittest.TestCase):
    def setUp(self):
        self.cli = CommandLine()

    def tearDown(self):
        self.cli.folder.cleanup()

    def movies(self):
        paths = [os.path.join(FIXTURES, name) for name in (
            "movie-uncompressed.swf", "movie-compressed.swf", "movie-lzma.swf", "bitmap.swf",
            "length-too-long.swf", "lzma-length-wrong.swf", "trailing-bytes.swf")]
        paths += sorted(glob.glob(os.path.join(BENCH, "*.swf")))[:3]
        return [(os.path.basename(p), read(p)) for p in paths]

    def test_library_found_where_asked(self):
        under = os.environ.get("SWFFLIP_LIBRARY_UNDER")
        if under:
            self.assertTrue(os.path.realpath(swfflip._lib._name).startswith(
                os.path.realpath(under)), swfflip._lib._name)
        self.assertEqual(swfflip.version(), swfflip.__version__)

    def test_every_form_and_level_equals_the_command_line(self):
        for name, movie in self.movies():
            with self.subTest(movie=name, form="uncompressed"):
                status, expected, _ = self.cli.run(["-r", "-d"], movie)
                self.assertEqual(status, 0)
                self.assertEqual(swfflip.decompress(movie), expected)
            for level in range(1, 10):
                with self.subTest(movie=name, level=level):
                    status, expected, _ = self.cli.run(["-r", f"-{level}"], movie)
                    self.assertEqual(status, 0)
                    self.assertEqual(swfflip.recompress(movie, level=level), expected)
                    if movie[:3] == b"FWS":
                        self.assertEqual(swfflip.compress(movie, level=level), expected)
            for args, keywords in ((["-r", "-z", "-6"], {"lzma": True, "level": 6}),
                                   (["-r", "-b", "-9"], {"better": True})):
                with self.subTest(movie=name, args=args):
                    status, expected, _ = self.cli.run(args, movie)
                    self.assertEqual(swfflip.recompress(movie, **keywords), expected)

    def test_memory_level(self):
        movie = fws(bytes(range(256)) * 2000)
        for mem_level in (8, 9):
            packed = swfflip.compress(movie, level=6, mem_level=mem_level)
            deflater = zlib.compressobj(6, zlib.DEFLATED, 15, mem_level)
            self.assertEqual(packed[8:], deflater.compress(movie[8:]) + deflater.flush())

    def test_every_exception_kind(self):
        body = fixture("movie-uncompressed.swf")[8:]
        whole = cws(body)
        flipped = bytearray(whole)
        flipped[20] ^= 0x55
        cases = [
            ("short-header", lambda: swfflip.decompress(b"FWS"), ["-r", "-d"], b"FWS"),
            ("not-swf", lambda: swfflip.decompress(b"hello, world"), ["-r", "-d"],
             b"hello, world"),
            ("no-lzma-form", lambda: swfflip.compress(b"GFX" + fws(body)[3:], lzma=True),
             ["-r", "-z"], b"GFX" + fws(body)[3:]),
            ("codec-error", lambda: swfflip.decompress(bytes(flipped)), ["-r", "-d"],
             bytes(flipped)),
            ("cut-stream", lambda: swfflip.decompress(whole[:len(whole) // 2]), ["-r", "-d"],
             whole[:len(whole) // 2]),
            ("output-limit", lambda: swfflip.decompress(whole, max_output=1000), None, None),
            ("nothing-to-salvage", lambda: swfflip.decompress(fws(b"\x08"), salvage=True),
             None, None),
            ("not-uncompressed", lambda: swfflip.compress(whole), None, None),
        ]
        for kind, call, args, movie in cases:
            with self.subTest(kind=kind):
                with self.assertRaises(swfflip.Error) as caught:
                    call()
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual(caught.exception.kind, kind)
                if args is not None:
                    _, _, err = self.cli.run(args, movie)
                    # The command line names its file where we have "-".
                    self.assertEqual(caught.exception.message + "\n",
                                     err.decode().replace(
                                         os.path.join(self.cli.folder.name, "in.swf"), "-"))
        # A broken stream gives what decoded: the header, then a prefix of the body.
        with self.assertRaises(swfflip.Error) as caught:
            swfflip.decompress(whole[:len(whole) // 2])
        decoded = caught.exception.decoded
        self.assertGreater(len(decoded), 8)
        self.assertEqual(decoded[:3], b"FWS")
        self.assertEqual(decoded[8:], body[:len(decoded) - 8])
        for bad in ({"level": 0}, {"level": 10}, {"mem_level": 0}, {"lzma": True, "better": True}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                swfflip.compress(fws(body), **bad)
        with self.assertRaises(TypeError):
            swfflip.decompress("not bytes")

    def test_max_output_against_a_bomb(self):
        body = b"\x00" * 3 + b"x" * (64 << 20)
        bomb = cws(body)
        self.assertLess(len(bomb), 100000)
        with self.assertRaises(swfflip.Error) as caught:
            swfflip.decompress(bomb, max_output=1 << 20)
        self.assertEqual(caught.exception.kind, "output-limit")
        self.assertEqual(caught.exception.message,
                         "Decompressed movie larger than the limit of 1048576 bytes: -")
        self.assertEqual(len(swfflip.decompress(bomb, max_output=8 + len(body))), 8 + len(body))
        with self.assertRaises(swfflip.Error):
            swfflip.recompress(bomb, max_output=1 << 20)
        # A lying length field costs a second try, not a wrong answer.
        small = cws(b"\x00" * 3 + b"y" * 5000000)
        liar = small[:4] + (100).to_bytes(4, "little") + small[8:]
        self.assertEqual(len(swfflip.decompress(liar)), 5000011)

    def test_salvage_warns(self):
        body = fixture("movie-uncompressed.swf")[8:]
        whole = cws(body)
        cut = whole[:len(whole) // 2]
        status, expected, err = self.cli.run(["-r", "-d", "--salvage"], cut)
        self.assertEqual(status, 2)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kept = swfflip.decompress(cut, salvage=True)
        self.assertEqual(kept, expected)
        self.assertEqual(len(caught), 1)
        warning = caught[0].message
        self.assertIsInstance(warning, swfflip.SalvageWarning)
        self.assertEqual(caught[0].filename, __file__)
        self.assertEqual(warning.bytes_kept, len(kept))
        line = err.decode().split(": ", 1)[1].rstrip("\n")
        self.assertEqual(str(warning), line)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertEqual(swfflip.decompress(whole, salvage=True)[8:], body)
        self.assertEqual(caught, [])

    def test_bytearray_and_memoryview(self):
        movie = fixture("movie-compressed.swf")
        expected = swfflip.decompress(movie)
        padded = b"ab" + movie + b"cd"
        for data in (bytearray(movie), memoryview(movie), memoryview(bytearray(padded))[2:-2],
                     memoryview(padded)[2:-2]):
            with self.subTest(data=type(data).__name__):
                self.assertEqual(swfflip.decompress(data), expected)
                self.assertEqual(swfflip.info(data), swfflip.info(movie))
        with self.assertRaises(TypeError):
            swfflip.decompress(memoryview(bytearray(padded))[::2])
        self.assertEqual(swfflip.compress(bytearray(expected)), swfflip.compress(expected))

    def test_info_and_test_are_the_report(self):
        import json
        for name, movie in self.movies() + [("cut", cws(b"\x00" * 100)[:20])]:
            with self.subTest(movie=name):
                path = os.path.join(self.cli.folder.name, "look.swf")
                with open(path, "wb") as f:
                    f.write(movie)
                listed = subprocess.run([BINARY, "-l", "--json", path], capture_output=True)
                expected = json.loads(listed.stdout)
                del expected["name"]
                self.assertEqual(swfflip.info(movie), expected)
                self.assertEqual(swfflip.test(movie), expected["problems"])

    def test_eight_threads(self):
        movies = [m for _, m in self.movies()[:4]]
        expected = [(swfflip.decompress(m), swfflip.recompress(m, level=6)) for m in movies]
        results, failures = {}, []

        def work(t):
            try:
                results[t] = [(swfflip.decompress(movies[(i + t) % 4]),
                               swfflip.recompress(movies[(i + t) % 4], level=6))
                              for i in range(8)]
            except Exception as failure:  # noqa: BLE001 - reported below
                failures.append(failure)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        for t in range(8):
            for i in range(8):
                self.assertEqual(results[t][i], expected[(i + t) % 4])


if __name__ == "__main__":
    unittest.main()

"""Convert SWF movies between their forms and read what they hold, on
libswfflip.

    import swfflip
    movie = swfflip.decompress(open("game.swf", "rb").read(), max_output=64 << 20)
    small = swfflip.compress(movie, lzma=True)
    print(swfflip.info(small)["frame_count"], swfflip.test(small))

Every function takes bytes, a bytearray or a C-contiguous memoryview.
bytes, a bytearray and a writable memoryview are passed to the library in
place; a read-only memoryview (of bytes too) is copied once, as ctypes
cannot pass it. The GIL is released during each call into the library, so
threads convert at once; each thread has a library context of its own.
Failures raise swfflip.Error (a ValueError); a salvage warns with
swfflip.SalvageWarning.
"""

import ctypes
import threading
import warnings

from swfflip import _library

__all__ = ["Error", "SalvageWarning", "compress", "decompress", "recompress", "info", "test",
           "version"]

_lib = _library.load()

# The forms of swfflip.h.
_UNCOMPRESSED, _ZLIB, _LZMA, _ZLIB_BLOCKS = 0, 1, 2, 3
_OK, _SALVAGED = 0, 1
_DST_TOO_SMALL = -10
# The kind each failure code is raised with.
_KINDS = {-1: "argument", -2: "memory", -3: "short-header", -4: "not-swf",
          -5: "no-lzma-form", -6: "codec-error", -7: "cut-stream", -8: "too-large",
          -9: "output-limit", -10: "dst-too-small", -11: "read-error", -12: "write-error",
          -13: "nothing-to-salvage"}
_FORM_NAMES = {0: "uncompressed", 1: "zlib", 2: "lzma"}
_MAX_MOVIE = 0xFFFFFFFF


class Error(ValueError):
    """A movie that could not be converted. kind is a short name
    ("cut-stream", "codec-error", "output-limit", ...), message the line
    swfflip prints for it, and decoded, for a broken stream, the movie as
    far as it decoded (its header, then the body up to the break), else
    None."""

    def __init__(self, kind, message, decoded=None):
        """An error of kind, said as message, with what decoded."""
        super().__init__(f"{kind}: {message}")
        self.kind = kind
        self.message = message
        self.decoded = decoded


class SalvageWarning(UserWarning):
    """A broken movie was salvaged: bytes and frames say what was kept of
    the declared length and frame count, reason why the body broke."""

    def __init__(self, message, bytes_kept, declared_length, frames_kept, declared_frames,
                 reason):
        """The salvage line as message, and its numbers."""
        super().__init__(message)
        self.bytes_kept = bytes_kept
        self.declared_length = declared_length
        self.frames_kept = frames_kept
        self.declared_frames = declared_frames
        self.reason = reason


class _Options(ctypes.Structure):
    _fields_ = [("form", ctypes.c_int), ("level", ctypes.c_int), ("mem_level", ctypes.c_int),
                ("threads", ctypes.c_uint), ("salvage", ctypes.c_int),
                ("max_output", ctypes.c_uint64), ("name", ctypes.c_char_p),
                ("reserved", ctypes.c_uint64 * 8)]


class _Result(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("in_form", ctypes.c_int), ("scaleform", ctypes.c_int),
                ("in_size", ctypes.c_uint64), ("out_size", ctypes.c_uint64),
                ("length_fixed", ctypes.c_int), ("salvage_length", ctypes.c_uint64),
                ("salvage_declared_length", ctypes.c_uint32),
                ("salvage_frames", ctypes.c_uint), ("salvage_declared_frames", ctypes.c_uint),
                ("salvage_reason", ctypes.c_char * 200), ("message", ctypes.c_char * 512),
                ("reserved", ctypes.c_uint64 * 8)]


class _Problem(ctypes.Structure):
    _fields_ = [("error", ctypes.c_int), ("kind", ctypes.c_int), ("text", ctypes.c_char * 200)]


class _Info(ctypes.Structure):
    _fields_ = [("form_known", ctypes.c_int), ("form", ctypes.c_int), ("scaleform", ctypes.c_int),
                ("signature", ctypes.c_char * 4), ("version", ctypes.c_uint),
                ("length_field", ctypes.c_uint32), ("file_size_known", ctypes.c_int),
                ("file_size", ctypes.c_uint64), ("decoded", ctypes.c_int),
                ("length", ctypes.c_uint64), ("trailing_bytes", ctypes.c_uint64),
                ("compressed_length_field_known", ctypes.c_int),
                ("compressed_length_field", ctypes.c_uint32), ("stage_known", ctypes.c_int),
                ("x_min", ctypes.c_int32), ("x_max", ctypes.c_int32),
                ("y_min", ctypes.c_int32), ("y_max", ctypes.c_int32),
                ("frame_rate_known", ctypes.c_int), ("frame_rate", ctypes.c_double),
                ("frame_count_known", ctypes.c_int), ("frame_count", ctypes.c_uint),
                ("walked", ctypes.c_int), ("frames_found", ctypes.c_uint64),
                ("tags", ctypes.c_uint64), ("end_tag", ctypes.c_int),
                ("salvage_known", ctypes.c_int), ("salvage_bytes", ctypes.c_uint64),
                ("salvage_frames", ctypes.c_uint), ("status", ctypes.c_int),
                ("status_word", ctypes.c_char * 8), ("problem_count", ctypes.c_uint),
                ("error_count", ctypes.c_uint), ("problems", _Problem * 8),
                ("sha256_known", ctypes.c_int), ("sha256", ctypes.c_ubyte * 32),
                ("movie_sha256_known", ctypes.c_int), ("movie_sha256", ctypes.c_ubyte * 32),
                ("attributes_known", ctypes.c_int), ("as3", ctypes.c_int),
                ("use_network", ctypes.c_int), ("has_metadata", ctypes.c_int),
                ("use_gpu", ctypes.c_int), ("use_direct_blit", ctypes.c_int),
                ("avm", ctypes.c_int), ("scripts_known", ctypes.c_int),
                ("do_action", ctypes.c_uint64), ("do_init_action", ctypes.c_uint64),
                ("do_action_in_sprites", ctypes.c_uint64),
                ("do_init_action_in_sprites", ctypes.c_uint64), ("do_abc", ctypes.c_uint64),
                ("movies_inside_known", ctypes.c_int), ("movies_inside", ctypes.c_uint64),
                ("metadata_known", ctypes.c_int), ("metadata", ctypes.c_int),
                ("zlib_settings_known", ctypes.c_int), ("zlib_level", ctypes.c_int),
                ("zlib_mem_level", ctypes.c_int), ("reserved", ctypes.c_uint64 * 16)]


_lib.swfflip_context_new.restype = ctypes.c_void_p
_lib.swfflip_context_new.argtypes = []
_lib.swfflip_context_free.restype = None
_lib.swfflip_context_free.argtypes = [ctypes.c_void_p]
_lib.swfflip_options_init.restype = None
_lib.swfflip_options_init.argtypes = [ctypes.POINTER(_Options)]
_lib.swfflip_convert_bound.restype = ctypes.c_uint64
_lib.swfflip_convert_bound.argtypes = [ctypes.c_uint64, ctypes.POINTER(_Options)]
_lib.swfflip_convert.restype = ctypes.c_int
_lib.swfflip_convert.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                 ctypes.c_void_p, ctypes.c_size_t,
                                 ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(_Options),
                                 ctypes.POINTER(_Result)]
_lib.swfflip_inspect.restype = ctypes.c_int
_lib.swfflip_inspect.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                 ctypes.POINTER(_Info)]
_lib.swfflip_code_text.restype = ctypes.c_char_p
_lib.swfflip_code_text.argtypes = [ctypes.c_int]
_lib.swfflip_problem_kind_name.restype = ctypes.c_char_p
_lib.swfflip_problem_kind_name.argtypes = [ctypes.c_int]
_lib.swfflip_version.restype = ctypes.c_char_p
_lib.swfflip_version.argtypes = []


class _Holder:
    """One library context, freed when nothing holds it any more: when its
    thread ends."""

    def __init__(self):
        """Makes the context."""
        self.pointer = _lib.swfflip_context_new()
        if not self.pointer:
            raise MemoryError("swfflip: no memory for a context")
        self._free = _lib.swfflip_context_free

    def __del__(self):
        """Frees the context."""
        if self.pointer:
            self._free(self.pointer)
            self.pointer = None


class _Context(threading.local):
    """Each thread's library context, made at its first call."""

    def __init__(self):
        """Makes this thread's context."""
        self.holder = _Holder()

    @property
    def pointer(self):
        """This thread's context."""
        return self.holder.pointer


_context = _Context()


def _address(data):
    """The address and size of data's bytes, and what keeps them alive:
    bytes and writable buffers in place, anything else copied once."""
    if isinstance(data, bytes):
        return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), len(data), data
    view = memoryview(data)
    if not view.c_contiguous:
        raise TypeError("swfflip: the buffer must be C-contiguous")
    view = view.cast("B") if view.format != "B" or view.ndim != 1 else view
    if view.readonly:
        held = bytes(view)
        return ctypes.cast(ctypes.c_char_p(held), ctypes.c_void_p), len(held), held
    if len(view) == 0:
        return None, 0, view
    array = (ctypes.c_char * len(view)).from_buffer(view)
    return ctypes.cast(array, ctypes.c_void_p), len(view), array


def _options(form, level, mem_level, salvage, max_output, threads=1):
    """The library's options for one call."""
    options = _Options()
    _lib.swfflip_options_init(ctypes.byref(options))
    options.form = form
    options.level = level
    options.mem_level = mem_level
    options.salvage = 1 if salvage else 0
    options.threads = threads
    if max_output is not None:
        if max_output <= 0:
            raise ValueError("swfflip: max_output must be positive")
        options.max_output = max_output
    return options


def _declared_length(data, size, address):
    """The length field of the movie's header, or 0 for no header."""
    if size < 8:
        return 0
    header = ctypes.string_at(address, 8)
    return int.from_bytes(header[4:8], "little")


def _convert(data, options, capacity):
    """Runs one conversion, growing the output while it is too small; returns
    the result's bytes, having raised or warned as the result says."""
    address, size, keep = _address(data)
    result = _Result()
    out_size = ctypes.c_size_t()
    limit = options.max_output or _MAX_MOVIE
    capacity = max(min(capacity, limit), 64)
    while True:
        out = bytearray(capacity)
        out_address = (ctypes.c_char * capacity).from_buffer(out)
        code = _lib.swfflip_convert(_context.pointer, address, size, out_address, capacity,
                                    ctypes.byref(out_size), ctypes.byref(options),
                                    ctypes.byref(result))
        del out_address
        if code != _DST_TOO_SMALL or capacity >= limit + 64:
            break
        capacity = min(capacity * 2, limit + 64)
    del keep
    if code < 0:
        message = result.message.decode("utf-8", "replace").rstrip("\n")
        if not message:
            message = _lib.swfflip_code_text(code).decode()
        decoded = None
        if code in (-6, -7) and options.form == _UNCOMPRESSED and result.out_size >= 8:
            decoded = bytes(out[:result.out_size])
        raise Error(_KINDS.get(code, "unknown"), message, decoded)
    if code == _SALVAGED:
        reason = result.salvage_reason.decode("utf-8", "replace")
        warnings.warn(SalvageWarning(
            f"salvaged {result.salvage_length} of {result.salvage_declared_length} bytes, "
            f"{result.salvage_frames} of {result.salvage_declared_frames} frames: {reason}",
            result.salvage_length, result.salvage_declared_length, result.salvage_frames,
            result.salvage_declared_frames, reason), stacklevel=3)
    del out[out_size.value:]
    return bytes(out)


def decompress(data, *, max_output=None, salvage=False):
    """Returns the uncompressed form (FWS, or GFX for Scaleform) of the movie
    in data, whatever its form, with its length field corrected as
    swfflip -d corrects it; an uncompressed movie comes back as it is.

    max_output bounds the result in bytes, header included: a movie that
    would decode past it raises Error with kind "output-limit" as soon as
    it does, so a bomb costs no more than the bound. salvage keeps the
    whole tags of a broken movie, as swfflip --salvage does, and warns
    with SalvageWarning. A broken stream raises Error ("cut-stream",
    "codec-error") whose decoded holds what decoded."""
    address, size, keep = _address(data)
    declared = _declared_length(data, size, address)
    del keep
    # The length field may lie: it is only the first guess at the size.
    capacity = min(declared, max(64 * size, 1 << 20)) if declared else 1 << 16
    return _convert(data, _options(_UNCOMPRESSED, 9, 9, salvage, max_output), capacity)


def _compressed(data, level, mem_level, lzma, better, salvage, max_output, form_check):
    """compress and recompress: form_check refuses a compressed input."""
    if not 1 <= level <= 9 or not 1 <= mem_level <= 9:
        raise ValueError("swfflip: level and mem_level go from 1 to 9")
    if lzma and better:
        raise ValueError("swfflip: lzma and better cannot be had together")
    form = _LZMA if lzma else _ZLIB_BLOCKS if better else _ZLIB
    options = _options(form, level, mem_level, salvage, max_output)
    address, size, keep = _address(data)
    signature = ctypes.string_at(address, 3) if size >= 3 else b""
    declared = _declared_length(data, size, address)
    del keep
    if form_check and signature in (b"CWS", b"ZWS", b"CFX"):
        raise Error("not-uncompressed", "Not a uncompressed flash file")
    # A compressed input's body is compressed again: its declared length
    # is the first guess at how much there is.
    body = size if signature in (b"FWS", b"GFX") else max(size, min(declared, 64 * size))
    return _convert(data, options, _lib.swfflip_convert_bound(body, ctypes.byref(options)))


def compress(data, *, level=9, mem_level=9, lzma=False, better=False):
    """Returns the uncompressed movie in data (FWS or GFX) compressed: with
    zlib at level and mem_level (CWS, or CFX), with LZMA at preset level
    (ZWS; lzma=True), or with libdeflate in 1 MiB blocks (better=True, as
    swfflip -b: smaller than zlib at the same level). A movie already
    compressed raises Error with kind "not-uncompressed": see recompress."""
    return _compressed(data, level, mem_level, lzma, better, False, None, True)


def recompress(data, *, level=9, mem_level=9, lzma=False, better=False, salvage=False,
               max_output=None):
    """Returns the movie in data, of any form, compressed as compress does:
    a compressed movie is decoded first (bounded by max_output, salvaged
    with salvage), as swfflip -r does."""
    return _compressed(data, level, mem_level, lzma, better, salvage, max_output, False)


def _inspect(data):
    """The library's report of the movie in data."""
    address, size, keep = _address(data)
    report = _Info()
    code = _lib.swfflip_inspect(_context.pointer, address, size, ctypes.byref(report))
    del keep
    if code != _OK:
        raise Error(_KINDS.get(code, "unknown"), _lib.swfflip_code_text(code).decode())
    return report


def _problems(report):
    """The problems of a report as -l --json writes them."""
    kept = min(report.problem_count, 8)
    return [{"severity": "error" if p.error else "warning",
             "kind": _lib.swfflip_problem_kind_name(p.kind).decode(),
             "text": p.text.decode("utf-8", "replace")}
            for p in report.problems[:kept]]


def info(data):
    """Reads the movie in data whole, as swfflip -l --json does, and returns
    a dict with the keys of its JSON line but "name" (there is no file),
    None for what could not be read."""
    r = _inspect(data)
    known = lambda flag, value: value if flag else None  # noqa: E731
    fields = {
        "form": r.signature.decode() if r.form_known else None,
        "version": known(r.form_known, r.version),
        "file_size": known(r.file_size_known, r.file_size),
        "length_field": known(r.form_known, r.length_field),
        "length": known(r.decoded, r.length),
    }
    if r.form_known and r.form == _LZMA:
        fields["compressed_length_field"] = known(r.compressed_length_field_known,
                                                  r.compressed_length_field)
    fields.update({
        "trailing_bytes": known(r.decoded, r.trailing_bytes),
        "stage": {"x_min": r.x_min, "x_max": r.x_max, "y_min": r.y_min, "y_max": r.y_max}
        if r.stage_known else None,
        "frame_rate": known(r.frame_rate_known, r.frame_rate),
        "frame_count": known(r.frame_count_known, r.frame_count),
        "frames_found": known(r.walked, r.frames_found),
        "tags": known(r.walked, r.tags),
        "end_tag": known(r.walked, bool(r.end_tag)),
        "salvage": {"bytes": r.salvage_bytes, "frames": r.salvage_frames}
        if r.salvage_known else None,
        "sha256": bytes(r.sha256).hex() if r.sha256_known else None,
        "movie_sha256": bytes(r.movie_sha256).hex() if r.movie_sha256_known else None,
        "attributes": {"as3": bool(r.as3), "use_network": bool(r.use_network),
                       "has_metadata": bool(r.has_metadata), "use_gpu": bool(r.use_gpu),
                       "use_direct_blit": bool(r.use_direct_blit)}
        if r.attributes_known else None,
        "avm": r.avm if r.scripts_known else None,
        "scripts": {"do_action": r.do_action, "do_init_action": r.do_init_action,
                    "sprite_do_action": r.do_action_in_sprites,
                    "sprite_do_init_action": r.do_init_action_in_sprites,
                    "do_abc": r.do_abc}
        if r.scripts_known else None,
        "movies_inside": known(r.movies_inside_known, r.movies_inside),
        "metadata": known(r.metadata_known, bool(r.metadata)),
        "status": r.status_word.decode(),
        "problems": _problems(r),
    })
    return fields


def test(data):
    """Returns the problems swfflip -t finds in the movie in data, in its
    order, each a dict of "severity" ("error" or "warning"), "kind" (as in
    -l --json) and "text" (-t's line without the name); [] for a sound
    movie."""
    return _problems(_inspect(data))


def version():
    """The version of libswfflip under this module, "1.5.0"."""
    return _lib.swfflip_version().decode()


__version__ = version()

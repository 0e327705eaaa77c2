"""vantle: draw text onto raster images, exactly and fast.

    import vantle

    with vantle.Image.open("photo.jpg") as image:
        image.draw_text("A caption", size=48, gravity="bottom", offset=(0, 30), outline=2,
                        box=("black", 12, 0.4), wrap=1000)
        image.save("captioned.jpg")

Images are RGBA canvases in the library's memory; texts are laid out once
and drawn on any number of images. Every call releases the interpreter lock;
calls on one image from many threads wait for each other where the library
needs it, and closing it while a call runs frees it when the call returns.
A photo is treated as the command treats it: turned upright on open, written
back with its colour profile but not its EXIF block, and flattened onto white
where a JPEG cannot hold its transparency.

Failures of the file system raise the matching OSError (FileNotFoundError,
PermissionError, ...) with its errno and the file's name; other failures of
the library raise vantle.Error with its text; arguments of the wrong type
raise TypeError and values out of their range ValueError, before the library
is called. A character the font lacks warns with MissingGlyphWarning.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import struct
import threading
import warnings
import weakref
from typing import IO, Any, Dict, Iterator, List, Literal, NamedTuple, Optional, Sequence, Tuple, Union

from . import _colours
from ._lib import AnimationInfo as _AnimationInfo
from ._lib import Metrics as _Metrics
from ._lib import lib as _lib

__all__ = ["Error", "MissingGlyphWarning", "Image", "Animation", "AnimationWriter", "Frame", "Text", "Metrics", "version", "parse_color",
           "GRAVITIES", "Color", "Gravity", "Alignment", "Size", "Outline", "Shadow", "Box", "Source"]

Color = Union[str, Tuple[int, int, int], Sequence[int]]
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]
Gravity = Literal["top-left", "top", "top-right", "left", "center", "centre", "right", "bottom-left", "bottom",
                  "bottom-right"]
Alignment = Literal["left", "center", "centre", "right"]
# Pixels, or a share of the image's shorter side as "5%".
Size = Union[int, str]
Outline = Union[int, Tuple[int, Color]]
Shadow = Union[Tuple[int, int], Tuple[int, int, int], Tuple[int, int, int, Color], Tuple[int, int, int, Color, float]]
Box = Union[Color, Tuple[Color, int], Tuple[Color, int, float]]

GRAVITIES = ("top-left", "top", "top-right", "left", "center", "right", "bottom-left", "bottom", "bottom-right")
_ALIGNMENTS = {"left": 0x10, "center": 0x20, "centre": 0x20, "right": 0x30}
_FORMATS = ("png", "jpeg", "jpg", "bmp", "webp")
_FLOAT_MAX = 3.4028234663852886e38  # the largest single-precision float


class Error(Exception):
    """A failure the library reported, with its text."""


class MissingGlyphWarning(UserWarning):
    """A text has characters the font has no glyph for; they are drawn blank."""


class Metrics(NamedTuple):
    """What drawing a text gives: the size used, whether it fits, its lines,
    the placed rectangle's size, and the ink box (the pixels drawing changes,
    relative to the placed rectangle's corner)."""

    pixel_height: int
    fits: bool
    lines: int
    width: int
    height: int
    ink_left: int
    ink_top: int
    ink_right: int
    ink_bottom: int


def version() -> str:
    """The library's version."""
    return _lib.vantle_version().decode()


def _failed(filename: Any = None) -> Exception:
    """The library's last failure: an OSError of the kind its errno names
    when the system refused a file, else vantle.Error with its text."""
    code = _lib.vantle_last_errno()
    if code:
        return OSError(code, os.strerror(code), filename)
    return Error(_lib.vantle_last_error().decode("utf-8", "replace"))


def _check(ok: int) -> None:
    if not ok:
        raise _failed()


# ---------------------------------------------------------------------------
# Arguments, checked before the library sees them


def _integer(value: Any, what: str, lo: int, hi: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not lo <= value <= hi:
        raise ValueError("%s must be from %d to %d, not %d" % (what, lo, hi, value))
    return value


def _number(value: Any, what: str, lo: float, hi: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be a number, not %s" % (what, type(value).__name__))
    if not lo <= value <= hi:  # also refuses NaN
        raise ValueError("%s must be from %g to %g, not %r" % (what, lo, hi, value))
    return float(value)


def _pair(value: Any, what: str, lo: int, hi: int) -> Tuple[int, int]:
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError("%s must be a pair of ints, not %r" % (what, value))
    return _integer(value[0], what, lo, hi), _integer(value[1], what, lo, hi)


def _c_string(value: Any, what: str) -> bytes:
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, (bytes, os.PathLike)):
        data = os.fsencode(value)
    else:
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    if b"\0" in data:
        raise ValueError("%s must not contain a NUL character" % what)
    return data


def _component(text: str) -> Optional[int]:
    """A colour component of "R,G,B" (ASCII), or None."""
    digits = text.strip()
    if not digits.isdigit():
        return None
    digits = digits.lstrip("0") or "0"
    return int(digits) if len(digits) <= 3 and int(digits) <= 255 else None


def parse_color(value: Color) -> Tuple[int, int, int]:
    """A colour as the command takes it: a CSS name, "#rgb", "#rrggbb",
    "R,G,B", or a sequence of three ints from 0 to 255."""
    if isinstance(value, str):
        # ASCII only: lower() maps other letters onto ASCII ones (the Kelvin sign
        # onto k), and int() takes every script's digits.
        s = value.strip().lower() if value.isascii() else ""
        if s in _colours.NAMED:
            return _colours.NAMED[s]
        digits = "0123456789abcdef"
        if s.startswith("#") and len(s) in (4, 7) and all(c in digits for c in s[1:]):
            if len(s) == 4:
                return tuple(int(c, 16) * 17 for c in s[1:])  # type: ignore[return-value]
            return int(s[1:3], 16), int(s[3:5], 16), int(s[5:7], 16)
        parts = [_component(p) for p in s.split(",")]
        if len(parts) == 3 and None not in parts:
            return parts[0], parts[1], parts[2]  # type: ignore[return-value]
        raise ValueError("a colour must be R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name, not %r" % value)
    if isinstance(value, (tuple, list)) and len(value) == 3:
        return tuple(_integer(c, "a colour component", 0, 255) for c in value)  # type: ignore[return-value]
    raise TypeError("a colour must be a str or three ints, not %r" % (value,))


def _is_color(value: Any) -> bool:
    return isinstance(value, str) or (isinstance(value, (tuple, list)) and len(value) == 3
                                      and all(isinstance(c, int) for c in value))


def _placement(gravity: str, align: Optional[str]) -> int:
    if not isinstance(gravity, str):
        raise TypeError("gravity must be a str, not %s" % type(gravity).__name__)
    name = "center" if gravity == "centre" else gravity
    if name not in GRAVITIES:
        raise ValueError("gravity must be one of %s, not %r" % (", ".join(GRAVITIES), gravity))
    placement = GRAVITIES.index(name)
    if align is not None:
        if not isinstance(align, str):
            raise TypeError("align must be a str, not %s" % type(align).__name__)
        if align not in _ALIGNMENTS:
            raise ValueError("align must be left, center or right, not %r" % align)
        placement |= _ALIGNMENTS[align]
    return placement


def _warn_missing_glyphs(text: str) -> None:
    # Each distinct character is asked about alone: asked about the rest of
    # the text each time, the library would read all of it again for every
    # missing one.
    offset, cp = ctypes.c_size_t(), ctypes.c_uint32()
    missing: List[str] = []
    for character in dict.fromkeys(text):
        _check(_lib.vantle_find_missing_glyph(character.encode("utf-8"), 0, ctypes.byref(offset), ctypes.byref(cp)))
        if cp.value:
            missing.append(character)
    if missing:
        shown = text if len(text) <= 40 else text[:40] + "..."
        warnings.warn(MissingGlyphWarning("text %r has %d character%s the font lacks, drawn blank: %s"
                                          % (shown, len(missing), "" if len(missing) == 1 else "s",
                                             " ".join(missing))), stacklevel=4)


def _percent_of(size: str, side: int) -> int:
    """A size of "N%" as the command takes it: N read as a float (single
    precision), N% of `side` rounded to nearest, at least 1."""
    try:
        share = struct.unpack("f", struct.pack("f", float(size[:-1])))[0]
    except (ValueError, OverflowError):
        share = float("nan")
    if not 0.0 < share <= 1000.0:
        raise ValueError("size must be an int from 1 to 100000 or a share of the shorter side above 0%% up to "
                         "1000%%, not %r" % size)
    return max(1, int(side * share / 100.0 + 0.5))


def _pixel_size(size: Any, width: int, height: int) -> Any:
    if isinstance(size, str) and size.endswith("%"):
        return min(_percent_of(size, min(width, height)), 100000)
    return size


class _Owned:
    """Owns an object of the library, released with the last reference (for
    an image, that may be an array sharing its pixels, or a call running on
    it when another thread closes it)."""

    def __init__(self, pointer: int, release: Any) -> None:
        self.pointer = pointer
        self._release = release

    def __del__(self) -> None:
        if self.pointer:
            self._release(self.pointer)
            self.pointer = 0


class _Shared(_Owned):
    """An image's handle, with the library's rule for one image in many
    threads: calls that only read it may run together, a call that changes
    it runs alone. A change waiting keeps new readers out, so a stream of
    reads cannot starve it."""

    def __init__(self, pointer: int, release: Any) -> None:
        super().__init__(pointer, release)
        self._turn = threading.Condition()
        self._readers = 0
        self._changing = False
        self._changes_waiting = 0

    @contextlib.contextmanager
    def reading(self) -> Iterator[int]:
        with self._turn:
            self._turn.wait_for(lambda: not self._changing and not self._changes_waiting)
            self._readers += 1
        try:
            yield self.pointer
        finally:
            with self._turn:
                self._readers -= 1
                self._turn.notify_all()

    @contextlib.contextmanager
    def changing(self) -> Iterator[int]:
        with self._turn:
            self._changes_waiting += 1
            try:
                self._turn.wait_for(lambda: not self._changing and not self._readers)
            finally:
                # It waits no longer, also when an interrupt (Ctrl-C) ended
                # the wait: the readers it kept out may go on.
                self._changes_waiting -= 1
                self._turn.notify_all()
            self._changing = True
        try:
            yield self.pointer
        finally:
            with self._turn:
                self._changing = False
                self._turn.notify_all()

    def pixels(self) -> Any:
        """A buffer over the pixels that keeps them alive; made while reading."""
        n = _lib.vantle_image_width(self.pointer) * _lib.vantle_image_height(self.pointer) * 4
        pixels = _lib.vantle_image_pixels(self.pointer)
        if not pixels:  # an opened file whose data turned out bad
            raise _failed()
        buffer = (ctypes.c_uint8 * n).from_address(ctypes.addressof(pixels.contents))
        buffer._owner = self  # type: ignore[attr-defined]
        return buffer


def _make_text(text: str, size: int = 24, color: Color = "white", opacity: float = 1.0, gravity: str = "top-left",
               offset: Tuple[int, int] = (0, 0), align: Optional[str] = None, wrap: Optional[int] = None,
               fit: Optional[Tuple[int, int]] = None, min_size: Optional[int] = None, line_spacing: int = 0,
               letter_spacing: int = 0, outline: Any = None, shadow: Any = None, box: Any = None,
               angle: float = 0, tile: Optional[Tuple[int, int]] = None) -> _Owned:
    if not isinstance(text, str):
        raise TypeError("text must be a str, not %s" % type(text).__name__)
    data = _c_string(text, "text")
    if isinstance(size, str) and size.endswith("%"):
        raise ValueError("a size in percent is a share of an image's shorter side: a Text takes pixels")
    size = _integer(size, "size", 1, 100000)
    rgb = parse_color(color)
    opacity = _number(opacity, "opacity", 0.0, 1.0)
    placement = _placement(gravity, align)
    x, y = _pair(offset, "offset", -2 ** 31, 2 ** 31 - 1)
    wrap_width = 0 if wrap is None else _integer(wrap, "wrap", 0, 2 ** 31 - 1)
    fit_w, fit_h = (0, 0) if fit is None else _pair(fit, "fit", 1, 2 ** 31 - 1)
    smallest = 0 if min_size is None else _integer(min_size, "min_size", 1, size)
    line = _integer(line_spacing, "line_spacing", -4096, 4096)
    letter = _integer(letter_spacing, "letter_spacing", -4096, 4096)
    if outline is None:
        band, band_rgb = 0, (0, 0, 0)
    elif isinstance(outline, (tuple, list)) and len(outline) == 2:
        band, band_rgb = _integer(outline[0], "outline width", 0, 100), parse_color(outline[1])
    else:
        band, band_rgb = _integer(outline, "outline", 0, 100), (0, 0, 0)
    if shadow is not None:
        if not isinstance(shadow, (tuple, list)) or not 2 <= len(shadow) <= 5:
            raise TypeError("shadow must be (dx, dy[, blur[, color[, opacity]]]), not %r" % (shadow,))
        dx, dy = _pair(shadow[:2], "shadow offset", -4096, 4096)
        blur = _integer(shadow[2], "shadow blur", 0, 255) if len(shadow) > 2 else 0
        shadow_rgb = parse_color(shadow[3]) if len(shadow) > 3 else (0, 0, 0)
        shadow_opacity = _number(shadow[4], "shadow opacity", 0.0, 1.0) if len(shadow) > 4 else 0.6
    if box is not None:
        if _is_color(box):
            box = (box,)
        if not isinstance(box, (tuple, list)) or not 1 <= len(box) <= 3:
            raise TypeError("box must be a colour, or (color, padding[, opacity]), not %r" % (box,))
        box_rgb = parse_color(box[0])
        padding = _integer(box[1], "box padding", 0, 4096) if len(box) > 1 else 8
        box_opacity = _number(box[2], "box opacity", 0.0, 1.0) if len(box) > 2 else 1.0
    if isinstance(angle, bool) or not isinstance(angle, (int, float)):
        raise TypeError("angle must be a number, not %s" % type(angle).__name__)
    # Compared before any conversion: float() overflows on a large int, and the
    # library's float turns what exceeds its range into an infinity.
    if not -_FLOAT_MAX <= angle <= _FLOAT_MAX:
        raise ValueError("angle must be a finite number of degrees, at most %g either way, not %r"
                         % (_FLOAT_MAX, angle))
    turn = float(angle)
    gaps = None if tile is None else _pair(tile, "tile", 0, 65536)

    pointer = _lib.vantle_text_new(data, size)
    if not pointer:
        raise _failed()
    handle = _Owned(pointer, _lib.vantle_text_free)
    _warn_missing_glyphs(text)
    _check(_lib.vantle_text_set_color(pointer, *rgb, opacity))
    _check(_lib.vantle_text_set_placement(pointer, placement, x, y))
    _check(_lib.vantle_text_set_wrap(pointer, wrap_width))
    _check(_lib.vantle_text_set_fit(pointer, fit_w, fit_h, smallest))
    _check(_lib.vantle_text_set_spacing(pointer, line, letter))
    _check(_lib.vantle_text_set_outline(pointer, band, *band_rgb))
    if shadow is not None:
        _check(_lib.vantle_text_set_shadow(pointer, dx, dy, blur, *shadow_rgb, shadow_opacity))
    if box is not None:
        _check(_lib.vantle_text_set_box(pointer, *box_rgb, box_opacity, padding))
    _check(_lib.vantle_text_set_angle(pointer, turn))
    if gaps is not None:
        _check(_lib.vantle_text_set_tile(pointer, *gaps))
    return handle


class Text:
    """A text and how it is set, laid out once and drawn on any number of
    images, from any number of threads. Options as for Image.draw_text."""

    def __init__(self, text: str, **options: Any) -> None:
        self._handle = _make_text(text, **options)
        self.text = text
        self.options = dict(options)

    def measure(self) -> Metrics:
        """The metrics drawing gives, without drawing."""
        m = _Metrics()
        _check(_lib.vantle_text_measure(self._handle.pointer, ctypes.byref(m)))
        return Metrics(m.pixel_height, bool(m.fits), m.lines, m.width, m.height, m.ink_left, m.ink_top,
                       m.ink_right, m.ink_bottom)

    def __repr__(self) -> str:
        return "vantle.Text(%r)" % self.text


# ---------------------------------------------------------------------------
# Images


def _format_name(format: Optional[str], allow_none: bool) -> Optional[bytes]:
    if format is None:
        if allow_none:
            return None
        raise TypeError("a format is needed: png, jpeg, bmp or webp")
    if not isinstance(format, str):
        raise TypeError("format must be a str, not %s" % type(format).__name__)
    if format.lower() not in _FORMATS:
        raise ValueError("format must be png, jpeg, bmp or webp, not %r" % format)
    return format.encode()


def _quality(quality: Optional[int]) -> int:
    return 0 if quality is None else _integer(quality, "quality", 1, 100)


_SUBSAMPLINGS = {"auto": 0, "444": 444, "4:4:4": 444, "422": 422, "4:2:2": 422, "420": 420, "4:2:0": 420}


def _compact(compact: Optional[bool]) -> int:
    return -1 if compact is None else int(bool(compact))  # below 0: the library's default, the command's too


def _subsampling(subsampling: Union[None, int, str], compact: Optional[bool]) -> int:
    if subsampling is None:
        return 0
    if isinstance(subsampling, bool) or not isinstance(subsampling, (int, str)):
        raise TypeError("subsampling must be an int or a str, not %s" % type(subsampling).__name__)
    if _compact(compact) == 0:
        raise ValueError("subsampling is for compact files: compact=False writes the plain form")
    if subsampling in (444, 422, 420):
        return int(subsampling)
    if isinstance(subsampling, str) and subsampling in _SUBSAMPLINGS:
        return _SUBSAMPLINGS[subsampling]
    raise ValueError("subsampling must be 444, 422, 420 or 'auto', not %r" % (subsampling,))


_KEEP_ICC, _KEEP_EXIF = 1, 2


def _kept(keep_exif: bool) -> int:
    return _KEEP_ICC | (_KEEP_EXIF if keep_exif else 0)


def _is_webp(name: Optional[bytes], path: Optional[bytes]) -> bool:
    """Whether a write is WebP: by the format given, else by the path's extension."""
    if name is not None:
        return name.lower() == b"webp"
    return path is not None and _lib.vantle_format_of_path(path) == b"webp"


def _lossless(lossless: bool, quality: Optional[int], webp: bool) -> int:
    if not lossless:
        return 0
    if not webp:
        raise ValueError("lossless is for WebP: give format='webp' or a .webp path")
    if quality is not None:
        raise ValueError("give quality or lossless, not both")
    return 1


class Image:
    """An RGBA image in the library's memory. Use it in a with block, or
    close() it; it is freed when the last reference goes in any case."""

    def __init__(self, pointer: int) -> None:
        if not pointer:
            raise _failed()
        self._handle: Optional[_Shared] = _Shared(pointer, _lib.vantle_image_free)
        self._views: "list[weakref.ref[Any]]" = []  # of the buffers every array of the pixels is made on
        self._recorded = _lib.vantle_image_orientation(pointer)
        self._path: Optional[bytes] = None

    # Making images

    @classmethod
    def open(cls, source: Source, orient: bool = True) -> "Image":
        """Reads an image from a path, from bytes, or from a file object, and
        turns it upright by its EXIF orientation unless orient=False. A
        regular JPEG from a path is decoded only when its pixels are first
        needed: drawn on and saved as JPEG, it goes a band of rows at a time,
        never whole, with the same bytes."""
        if isinstance(source, (str, os.PathLike)):
            path = os.fspath(source)
            pointer = _lib.vantle_image_open(_c_string(path, "path"))
            if not pointer:
                raise _failed(path)
        elif isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
            pointer = _lib.vantle_image_load_memory(data, len(data))
        elif hasattr(source, "read"):
            data = source.read()
            if not isinstance(data, bytes):
                raise TypeError("the file object must be opened in binary mode")
            pointer = _lib.vantle_image_load_memory(data, len(data))
        else:
            raise TypeError("source must be a path, bytes or a binary file object, not %s" % type(source).__name__)
        image = cls(pointer)
        if isinstance(source, (str, os.PathLike)):
            image._path = _c_string(path, "path")
        if orient:
            image.orient()
        return image

    @classmethod
    def new(cls, width: int, height: int, color: Color = "black") -> "Image":
        """A new opaque image of one colour."""
        w = _integer(width, "width", 1, 2 ** 31 - 1)
        h = _integer(height, "height", 1, 2 ** 31 - 1)
        return cls(_lib.vantle_image_new(w, h, *parse_color(color)))

    @classmethod
    def from_array(cls, array: Any) -> "Image":
        """A copy of an array of height x width x 4 (RGBA) or x 3 (RGB) bytes."""
        import numpy

        a = numpy.asarray(array)
        if a.dtype != numpy.uint8 or a.ndim != 3 or a.shape[2] not in (3, 4):
            raise ValueError("the array must be height x width x 4 (or x 3) of uint8, not %s of %s" % (a.shape, a.dtype))
        if not (1 <= a.shape[0] < 2 ** 31 and 1 <= a.shape[1] < 2 ** 31):
            raise ValueError("the array must have from 1 to 2147483647 rows and columns, not %s" % (a.shape,))
        if a.shape[2] == 3:
            a = numpy.concatenate([a, numpy.full(a.shape[:2] + (1,), 255, numpy.uint8)], axis=2)
        if a.strides[1:] != (4, 1) or a.strides[0] < 4 * a.shape[1]:  # rows the library reads whole, top down
            a = numpy.ascontiguousarray(a)
        return cls(_lib.vantle_image_from_rgba(a.ctypes.data, a.shape[1], a.shape[0], a.strides[0]))

    @classmethod
    def from_pil(cls, image: Any) -> "Image":
        """A copy of a Pillow image, in RGBA."""
        rgba = image if image.mode == "RGBA" else image.convert("RGBA")
        data = rgba.tobytes()
        return cls(_lib.vantle_image_from_rgba(data, rgba.width, rgba.height, rgba.width * 4))

    # What it is

    # Every call holds the handle until it returns, so that a close() from
    # another thread meanwhile leaves the freeing to the call's end.

    def _open_handle(self) -> _Shared:
        handle = self._handle
        if handle is None:
            raise ValueError("the image is closed")
        return handle

    def _reading(self) -> "contextlib.AbstractContextManager[int]":
        return self._open_handle().reading()

    def _changing(self) -> "contextlib.AbstractContextManager[int]":
        return self._open_handle().changing()

    @property
    def _pointer(self) -> int:
        return self._open_handle().pointer

    @property
    def width(self) -> int:
        with self._reading() as image:
            return _lib.vantle_image_width(image)

    @property
    def height(self) -> int:
        with self._reading() as image:
            return _lib.vantle_image_height(image)

    @property
    def size(self) -> Tuple[int, int]:
        with self._reading() as image:
            return _lib.vantle_image_width(image), _lib.vantle_image_height(image)

    @property
    def orientation(self) -> int:
        """The EXIF orientation the file recorded, 1..8 (1 when none), whether
        or not the pixels have been turned by it since."""
        self._open_handle()  # a closed image has none
        return self._recorded

    @property
    def fields(self) -> Dict[str, str]:
        """What a caption may name of the photo, as the command's --fields
        names it: name, stem and ext (opened from a path), width and height
        (upright), date, time and camera, and exif:TagName for the tags of
        the EXIF block; each only when the photo has it."""
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        _check(_lib.vantle_image_fields(self._pointer, self._path, ctypes.byref(data), ctypes.byref(size)))
        try:
            parts = ctypes.string_at(data, size.value).split(b"\0")[:-1]
        finally:
            _lib.vantle_free(data)
        texts = [p.decode("utf-8", "surrogateescape") for p in parts]
        return dict(zip(texts[0::2], texts[1::2]))

    def __array__(self, dtype: Any = None) -> Any:
        """The pixels as a height x width x 4 array that shares them: what is
        written to it is in the image."""
        import numpy

        handle = self._open_handle()
        with handle.reading() as image:
            buffer = handle.pixels()
            # Every view of the pixels, whatever it was sliced from, holds this
            # buffer: it is what orient() must wait for, not the array itself.
            self._views.append(weakref.ref(buffer, self._views.remove))
            shape = (_lib.vantle_image_height(image), _lib.vantle_image_width(image), 4)
        array = numpy.frombuffer(buffer, numpy.uint8).reshape(shape)
        return array if dtype is None else array.astype(dtype)

    def to_pil(self) -> Any:
        """A Pillow image holding a copy of the pixels."""
        from PIL import Image as PILImage

        handle = self._open_handle()
        with handle.reading() as image:
            size = _lib.vantle_image_width(image), _lib.vantle_image_height(image)
            return PILImage.frombytes("RGBA", size, bytes(handle.pixels()))

    # Changing it

    def orient(self) -> "Image":
        """Turns and mirrors the pixels upright by the EXIF orientation."""
        with self._changing() as image:
            if self._views:
                raise Error("orient() makes new pixels, and %d array(s) still share the old ones; delete or copy "
                            "them first" % len(self._views))
            _check(_lib.vantle_image_orient(image))
        return self

    def flatten(self, color: Color = "white") -> "Image":
        """Composites the image onto an opaque colour."""
        rgb = parse_color(color)
        with self._changing() as image:
            _check(_lib.vantle_image_flatten(image, *rgb))
        return self

    def draw_text(self, text: str, size: Size = 24, color: Color = "white", opacity: float = 1.0,
                  gravity: Gravity = "top-left", offset: Tuple[int, int] = (0, 0), align: Optional[Alignment] = None,
                  wrap: Optional[int] = None, fit: Optional[Tuple[int, int]] = None, min_size: Optional[int] = None,
                  line_spacing: int = 0, letter_spacing: int = 0, outline: Optional[Outline] = None,
                  shadow: Optional[Shadow] = None, box: Optional[Box] = None, angle: float = 0,
                  tile: Optional[Tuple[int, int]] = None) -> "Image":
        """Draws a text.

        size is in pixels, or a share of the image's shorter side as "5%".
        gravity names the edges the text's box is placed against and offset
        moves it inwards from them; align sets the lines in the box (left,
        center, right; by default the gravity's column). wrap breaks lines at
        spaces to keep within a width; fit=(w, h) draws at the largest size
        from min_size up to size that fits. outline is a width or (width,
        color); shadow is (dx, dy[, blur[, color[, opacity]]]); box is a colour
        or (color, padding[, opacity]); angle turns the whole anticlockwise;
        tile=(gap_x, gap_y) repeats it over the image."""
        width, height = self.size
        handle = _make_text(text, size=_pixel_size(size, width, height), color=color, opacity=opacity,
                            gravity=gravity, offset=offset, align=align, wrap=wrap, fit=fit, min_size=min_size,
                            line_spacing=line_spacing, letter_spacing=letter_spacing, outline=outline, shadow=shadow,
                            box=box, angle=angle, tile=tile)
        with self._changing() as image:
            _check(_lib.vantle_image_draw(image, handle.pointer))
        return self

    def draw(self, text: Text) -> "Image":
        """Draws a text made once."""
        if not isinstance(text, Text):
            raise TypeError("draw takes a vantle.Text, not %s" % type(text).__name__)
        with self._changing() as image:
            _check(_lib.vantle_image_draw(image, text._handle.pointer))
        return self

    def fill(self, box: Tuple[int, int, int, int], color: Color) -> "Image":
        """Paints an opaque rectangle (x, y, width, height), clipped to the image."""
        if not isinstance(box, (tuple, list)) or len(box) != 4:
            raise TypeError("box must be (x, y, width, height), not %r" % (box,))
        x, y, w, h = (_integer(v, "box", -2 ** 31, 2 ** 31 - 1) for v in box)
        rgb = parse_color(color)
        with self._changing() as image:
            _check(_lib.vantle_image_fill(image, x, y, w, h, *rgb))
        return self

    # Writing it

    def save(self, path: Union[str, "os.PathLike[str]"], format: Optional[str] = None, quality: Optional[int] = None,
             subsampling: Union[None, int, str] = None, compact: Optional[bool] = None, keep_exif: bool = False,
             background: Color = "white", lossless: bool = False) -> None:
        """Writes the image as the command writes it: in the format of the
        path's extension unless given (an extension the library does not
        write is refused, and nothing written), with the file's colour profile
        but its EXIF block only when keep_exif (its orientation upright once
        the pixels are), and transparency flattened onto background for JPEG.
        Compact by default, as the command writes: a JPEG with Huffman tables
        made for it, at the quality (1..100) and chroma subsampling (444, 422,
        420 or "auto") given, else those of the JPEG it was read from (quality
        90 and 420 for other images); a PNG in the fewest bits that hold it.
        compact=False is the plain writer's bytes (quality 92 unless given,
        chroma halved at 90 and below). A WebP read in is written back as it
        came (lossless, or lossy at about its own quality), other images as
        lossy WebP at 90 unless a quality is given; lossless writes a WebP of
        the very pixels."""
        name = os.fspath(path)
        where, chosen, level, rgb = _c_string(name, "path"), _format_name(format, True), _quality(quality), \
            parse_color(background)
        sampling = _subsampling(subsampling, compact)
        if chosen is None and _lib.vantle_format_of_path(where) is None:
            raise ValueError("cannot tell what to write to %s: the library writes png, jpeg, bmp and webp; name the "
                             "file .png, .jpg, .jpeg, .bmp or .webp, or give format=" % name)
        lossless = _lossless(lossless, quality, _is_webp(chosen, where))
        with self._reading() as image:
            ok = _lib.vantle_image_write(image, where, chosen, level, sampling, _compact(compact), lossless,
                                         _kept(keep_exif), *rgb)
        if not ok:
            raise _failed(name)

    def encode(self, format: str = "png", quality: Optional[int] = None, subsampling: Union[None, int, str] = None,
               compact: Optional[bool] = None, keep_exif: bool = False, background: Color = "white",
               lossless: bool = False) -> bytes:
        """The bytes save would write, in memory."""
        name, sampling, level = _format_name(format, False), _subsampling(subsampling, compact), _quality(quality)
        lossless = _lossless(lossless, quality, _is_webp(name, None))
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        rgb = parse_color(background)
        with self._reading() as image:
            _check(_lib.vantle_image_write_memory(image, name, level, sampling, _compact(compact), lossless,
                                                  _kept(keep_exif), *rgb, ctypes.byref(data), ctypes.byref(size)))
        try:
            return ctypes.string_at(data, size.value)
        finally:
            _lib.vantle_free(data)

    def close(self) -> None:
        """Lets the pixels go (once no array shares them, and calls running
        in other threads have returned)."""
        self._handle = None

    def __enter__(self) -> "Image":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        try:
            return "<vantle.Image %dx%d>" % self.size
        except ValueError:
            return "<vantle.Image closed>"


class Frame(Image):
    """One composed frame of an Animation: an Image of the whole screen, and
    how long it shows, in milliseconds, as the file says."""

    def __init__(self, pointer: int, delay: int) -> None:
        super().__init__(pointer)
        self.delay = delay

    def __repr__(self) -> str:
        if self._handle is None:
            return "<vantle.Frame closed>"
        return "<vantle.Frame %dx%d, %d ms>" % (self.width, self.height, self.delay)


class Animation:
    """A GIF or WebP read frame by frame: iterating it gives each composed
    Frame in turn, holding no more than the frame being composed and the one
    before."""

    def __init__(self, pointer: int) -> None:
        if not pointer:
            raise _failed()
        self._handle: Optional[_Owned] = _Owned(pointer, _lib.vantle_animation_free)
        info = _AnimationInfo()
        _check(_lib.vantle_animation_get_info(pointer, ctypes.byref(info)))
        self.size = (info.width, info.height)
        self.frame_count = info.frame_count
        self.loop_count = info.loop_count  # 0: forever; -1: the file says nothing
        self._started = False

    @classmethod
    def open(cls, source: Source) -> "Animation":
        """Reads an animation from a path, from bytes, or from a file object."""
        if isinstance(source, (str, os.PathLike)):
            return cls(_lib.vantle_animation_open(_c_string(os.fspath(source), "path")))
        if isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
        elif hasattr(source, "read"):
            data = source.read()
            if not isinstance(data, bytes):
                raise TypeError("the file object must be opened in binary mode")
        else:
            raise TypeError("source must be a path, bytes or a binary file object, not %s" % type(source).__name__)
        return cls(_lib.vantle_animation_open_memory(data, len(data)))

    def __iter__(self) -> Iterator[Frame]:
        if self._handle is None:
            raise ValueError("the animation is closed")
        if self._started:
            raise ValueError("an animation is read once: open it again to read it again")
        self._started = True
        delay = ctypes.c_int()
        while True:
            pointer = _lib.vantle_animation_next(self._handle.pointer, ctypes.byref(delay))
            if not pointer:
                if _lib.vantle_last_error():
                    raise _failed()
                return
            yield Frame(pointer, delay.value)

    def _open_handle(self) -> _Owned:
        if self._handle is None:
            raise ValueError("the animation is closed")
        return self._handle

    def close(self) -> None:
        self._handle = None

    def __enter__(self) -> "Animation":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<vantle.Animation %dx%d, %d frames>" % (self.size[0], self.size[1], self.frame_count)


class AnimationWriter:
    """Writes an animation frame by frame, as GIF (the library's encoder) or
    animated WebP (libwebp's), each frame encoded as it is added, so that
    only the frame before it is held:

        with vantle.Animation.open("clip.gif") as clip, \\
                vantle.AnimationWriter("captioned.gif", like=clip) as out:
            caption = vantle.Text("A caption", size=24, gravity="bottom")
            for frame in clip:
                out.add(frame.draw(caption))

    The format is given, else the path's extension (.gif or .webp); with no
    path the animation is made in memory and finish() gives its bytes. like
    is the Animation being written again: its loop count is the default,
    its frames' GIF colour tables are kept (pixels away from what was drawn
    keep their colours), and as WebP a lossless one stays lossless and a
    lossy one keeps about its quality; other frames written as WebP are lossy
    at 90 unless quality (1..100) or lossless says. loop: 0 repeats for
    ever, n times, -1 writes no count; the default is like's, else 0. A GIF
    has no quality or lossless form, and carries no metadata; a WebP carries
    like's colour profile, and its EXIF block when keep_exif.

    The file is put in place whole when the block ends (or finish() is
    called); until then, and when the block ends by an exception or the
    writer is closed unfinished, nothing is at the path."""

    def __init__(self, path: Union[None, str, "os.PathLike[str]"] = None, format: Optional[str] = None,
                 loop: Optional[int] = None, like: Optional[Animation] = None, quality: Optional[int] = None,
                 lossless: bool = False, keep_exif: bool = False) -> None:
        self._name = None if path is None else os.fspath(path)
        self._path = None if self._name is None else _c_string(self._name, "path")
        if format is not None and (not isinstance(format, str) or format.lower() not in ("gif", "webp")):
            raise ValueError("an animation's format is gif or webp, not %r" % (format,))
        if format is None and (self._path is None or _lib.vantle_animation_format_of_path(self._path) is None):
            raise ValueError("cannot tell what to write to %s: animations are written as GIF or WebP; name the file "
                             ".gif or .webp, or give format=" % (self._name or "memory"))
        if like is not None and not isinstance(like, Animation):
            raise TypeError("like must be a vantle.Animation, not %s" % type(like).__name__)
        self._format = None if format is None else format.encode()
        self._loop = _integer(loop, "loop", -1, 65535) if loop is not None else like.loop_count if like is not None else 0
        self._like = None if like is None else like._open_handle()
        self._quality = _quality(quality)
        self._lossless = int(bool(lossless))
        self._keep = _kept(keep_exif)
        self._handle: Optional[_Owned] = None
        self._done = False
        # The library's writer takes one call at a time; close() takes no
        # turn, and a call running holds the handle until it returns.
        self._turn = threading.Lock()

    def _writer(self, width: int, height: int) -> _Owned:
        """The library's writer, made for the first frame's size."""
        if self._done:
            raise ValueError("the animation writer is finished or closed")
        if self._handle is None:
            like = self._like.pointer if self._like is not None else None
            pointer = _lib.vantle_animation_writer_new(self._path, self._format, width, height, self._loop, like,
                                                       self._quality, self._lossless, self._keep)
            if not pointer:
                raise _failed(self._name)
            self._handle = _Owned(pointer, _lib.vantle_animation_writer_free)
            self._like = None
        return self._handle

    def add(self, frame: Image, delay: Optional[int] = None) -> "AnimationWriter":
        """Encodes the next frame, shown for delay milliseconds (0..655350;
        a Frame's own delay by default). Every frame has the first's size."""
        if not isinstance(frame, Image):
            raise TypeError("add takes a vantle.Image or Frame, not %s" % type(frame).__name__)
        if delay is None:
            if not isinstance(frame, Frame):
                raise TypeError("an Image that is no Frame needs a delay in milliseconds")
            delay = frame.delay
        shown = _integer(delay, "delay", 0, 655350)
        with self._turn, frame._reading() as image:
            writer = self._writer(_lib.vantle_image_width(image), _lib.vantle_image_height(image))
            if not _lib.vantle_animation_writer_add(writer.pointer, image, shown):
                self.close()
                raise _failed(self._name)
        return self

    def finish(self) -> Optional[bytes]:
        """Ends the animation: the file put in place, or, with no path, its
        bytes given."""
        with self._turn:
            writer = self._handle
            if writer is None:
                raise ValueError("an animation needs a frame at least" if not self._done else
                                 "the animation writer is finished or closed")
            data, size = ctypes.c_void_p(), ctypes.c_size_t()
            in_memory = self._path is None
            ok = _lib.vantle_animation_writer_finish(writer.pointer, ctypes.byref(data) if in_memory else None,
                                                     ctypes.byref(size) if in_memory else None)
            self.close()
        if not ok:
            raise _failed(self._name)
        if not in_memory:
            return None
        try:
            return ctypes.string_at(data, size.value)
        finally:
            _lib.vantle_free(data)

    def close(self) -> None:
        """Lets the writer go; one not finished leaves nothing at its path."""
        self._handle = None
        self._like = None
        self._done = True

    def __enter__(self) -> "AnimationWriter":
        return self

    def __exit__(self, kind: Any, *exc: Any) -> None:
        if kind is None and not self._done:
            self.finish()
        self.close()

    def __repr__(self) -> str:
        return "<vantle.AnimationWriter %s>" % (self._name or "in memory")


_check(_lib.vantle_init())


def __dir__() -> List[str]:
    return sorted(__all__ + ["dask"])

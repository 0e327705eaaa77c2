"""The binding against the library's own calls: the same bytes for the same
arguments, its errors, arrays and Pillow images, threads, and installing it."""

import ctypes
import gc
import io
import os
import re
import signal
import subprocess
import sys
import threading
import zlib

import numpy
import pytest
from PIL import Image as PILImage
from PIL import ImageDraw

import vantle
from vantle._lib import lib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def noise(w, h, seed):
    return numpy.random.default_rng(seed).integers(0, 256, (h, w, 4), dtype=numpy.uint8)


@pytest.fixture
def photo(tmp_path):
    """A noisy opaque PNG and JPEG on disk."""
    rgba = noise(96, 64, 1)
    rgba[..., 3] = 255
    paths = {}
    for ext in ("png", "jpg"):
        paths[ext] = str(tmp_path / ("in." + ext))
        vantle.Image.from_array(rgba).save(paths[ext])
    return paths


def read(path):
    with open(path, "rb") as f:
        return f.read()


def turned_png(width, height, orientation=6):
    """A PNG of width x height whose eXIf chunk records an orientation."""
    exif = b"MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01" + bytes([0, orientation, 0, 0]) + b"\0\0\0\0"
    chunk = len(exif).to_bytes(4, "big") + b"eXIf" + exif + zlib.crc32(b"eXIf" + exif).to_bytes(4, "big")
    png = vantle.Image.from_array(noise(width, height, 5)).encode("png")
    return png[:33] + chunk + png[33:]


# The four file operations are compositions of the image calls; the binding's
# calls give their very bytes.
COMPOSITIONS = [
    ("add", ("Hello, World", 5, 7, 20, 0.7, 250, 40, 10),
     lambda t, x, y, s, o, r, g, b: {"text": t, "size": s, "opacity": o, "color": (r, g, b), "offset": (x, y)}),
    ("add", ("To AV\nWa.", -3, 30, 31, 1.0, 0, 0, 0),
     lambda t, x, y, s, o, r, g, b: {"text": t, "size": s, "opacity": o, "color": (r, g, b), "offset": (x, y)}),
    ("add_boxed", ("Boxed", 4, 5, 18, 1, 2, 3, 200, 100, 50, 6),
     lambda t, x, y, s, r, g, b, br, bg, bb, p: {"text": t, "size": s, "color": (r, g, b), "offset": (x, y),
                                                 "box": ((br, bg, bb), p)}),
    ("centered", ("Centred\ntwo lines", 16, 9, 200, 90),
     lambda t, s, r, g, b: {"text": t, "size": s, "color": (r, g, b), "gravity": "center"}),
]


@pytest.mark.parametrize("name,args,options", COMPOSITIONS)
@pytest.mark.parametrize("ext", ["png", "jpg"])
def test_the_file_operations_are_the_bindings_calls(photo, tmp_path, name, args, options, ext):
    out_c, out_py = str(tmp_path / ("c." + ext)), str(tmp_path / ("py." + ext))
    c_args = [a.encode() if isinstance(a, str) else a for a in args]
    assert getattr(lib, "vantle_" + name)(photo[ext].encode(), out_c.encode(), *c_args) == 1
    with vantle.Image.open(photo[ext]) as image:
        image.draw_text(**options(*args))
        image.save(out_py, compact=False)
    assert read(out_c) == read(out_py)


def test_create_is_a_new_image_with_a_centred_text(tmp_path):
    out_c, out_py = str(tmp_path / "c.png"), str(tmp_path / "py.png")
    assert lib.vantle_create(out_c.encode(), b"A card", 320, 180, 40, 255, 255, 255, 20, 30, 60) == 1
    vantle.Image.new(320, 180, (20, 30, 60)).draw_text("A card", size=40, gravity="center").save(out_py, compact=False)
    assert read(out_c) == read(out_py)


def test_subsampling_is_a_choice_of_compact_files():
    image = vantle.Image.new(20, 20, "teal")
    assert image.encode("jpeg", subsampling="4:2:2") == image.encode("jpeg", subsampling=422)
    assert image.encode("jpeg", subsampling="auto") == image.encode("jpeg", quality=90, subsampling="420")
    assert image.encode("jpeg", compact=False) == image.encode("jpeg", quality=92, compact=False)
    for bad in ("411", 421, "4:1:1"):
        with pytest.raises(ValueError, match="subsampling must be 444, 422, 420 or 'auto'"):
            image.encode("jpeg", subsampling=bad)
    for bad in (True, 4.2, b"444"):
        with pytest.raises(TypeError, match="subsampling must be an int or a str"):
            image.save("never.jpg", subsampling=bad)
    with pytest.raises(ValueError, match="compact=False writes the plain form"):
        image.encode("jpeg", subsampling="444", compact=False)


@pytest.mark.parametrize("text", ["Caf\u00e9 \u201cau lait\u201d \u20ac3", "left\nand right", ""])
@pytest.mark.parametrize("gravity,align", [("top-left", None), ("bottom-right", "center"), ("center", "right")])
def test_draw_text_gives_the_pixels_of_the_c_call(text, gravity, align):
    a = vantle.Image.from_array(noise(120, 80, 2))
    b = vantle.Image.from_array(noise(120, 80, 2))
    a.draw_text(text, size=19, color="gold", opacity=0.6, gravity=gravity, offset=(3, -4), align=align)
    placement = vantle.GRAVITIES.index(gravity) | {None: 0, "center": 0x20, "right": 0x30}[align]
    assert lib.vantle_image_draw_text(b._pointer, text.encode(), 3, -4, 19, ctypes.c_float(0.6), 255, 215, 0,
                                      placement) == 1
    assert a.encode("png") == b.encode("png")


def test_a_text_is_made_once_measured_and_drawn_anywhere():
    options = dict(size=30, wrap=120, outline=(2, "black"), shadow=(2, 3, 2, "navy", 0.5),
                   box=("white", 5, 0.4), angle=12.5, gravity="center")
    text = vantle.Text("A caption long enough to wrap", **options)
    m = text.measure()
    assert isinstance(m, vantle.Metrics) and m.lines >= 2 and m.fits and m.pixel_height == 30
    once = vantle.Image.new(300, 200, "teal").draw(text).encode("png")
    again = vantle.Image.new(300, 200, "teal").draw(text).encode("png")
    direct = vantle.Image.new(300, 200, "teal").draw_text("A caption long enough to wrap", **options).encode("png")
    assert once == again == direct
    fitted = vantle.Text("Fit me into a small box", size=80, fit=(100, 30), min_size=4).measure()
    assert fitted.width <= 100 and fitted.height <= 30 and fitted.pixel_height < 80


def test_sources_paths_bytes_and_files_read_alike(photo):
    data = read(photo["png"])
    by_path = vantle.Image.open(photo["png"]).encode("png")
    assert vantle.Image.open(data).encode("png") == by_path
    assert vantle.Image.open(io.BytesIO(data)).encode("png") == by_path
    assert vantle.Image.open(memoryview(data)).encode("png") == by_path
    with vantle.Image.open(photo["jpg"]) as image:
        assert image.size == (96, 64) and image.orientation == 1
    assert repr(image) == "<vantle.Image closed>"


def test_arrays_share_the_pixels_and_pillow_images_are_copies():
    image = vantle.Image.new(40, 30, "red")
    array = numpy.asarray(image)
    assert array.shape == (30, 40, 4) and tuple(array[0, 0]) == (255, 0, 0, 255)
    array[0, 0] = (1, 2, 3, 4)  # written through: no copy
    assert tuple(numpy.asarray(image)[0, 0]) == (1, 2, 3, 4)
    with pytest.raises(vantle.Error, match="still share"):
        image.orient()
    rgba = noise(33, 17, 3)
    assert numpy.array_equal(numpy.asarray(vantle.Image.from_array(rgba)), rgba)
    rgb = rgba[..., :3]
    back = numpy.asarray(vantle.Image.from_array(rgb))
    assert numpy.array_equal(back[..., :3], rgb) and (back[..., 3] == 255).all()
    strided = numpy.asarray(vantle.Image.from_array(rgba[::2, ::3]))
    assert numpy.array_equal(strided, rgba[::2, ::3])
    pil = PILImage.fromarray(rgba, "RGBA")
    assert numpy.array_equal(numpy.asarray(vantle.Image.from_pil(pil).to_pil()), rgba)
    assert numpy.array_equal(numpy.asarray(vantle.Image.from_pil(pil.convert("RGB")))[..., :3], rgb)
    # The pixels outlive a closed image while an array holds them.
    image.close()
    assert tuple(array[0, 0]) == (1, 2, 3, 4)


def test_orient_waits_for_every_view_of_the_pixels_and_only_for_those_alive():
    image = vantle.Image.open(turned_png(30, 20))
    gone, kept = numpy.asarray(image), numpy.asarray(image)
    del gone
    gc.collect()
    with pytest.raises(vantle.Error, match="1 array"):
        image.orient()
    rows = kept[1:]  # a view of a view: the first may go, the pixels are still shared
    del kept
    gc.collect()
    with pytest.raises(vantle.Error, match="1 array"):
        image.orient()
    del rows
    gc.collect()
    assert image.orient().size == (20, 30)


ERRORS = [
    (lambda: vantle.Image.open("/nonexistent/a.png"), FileNotFoundError, "/nonexistent/a.png"),
    (lambda: vantle.Image.open(b"not an image"), vantle.Error, "cannot decode image"),
    (lambda: vantle.Image.open(42), TypeError, "source must be a path"),
    (lambda: vantle.Image.new(0, 5), ValueError, "width must be from 1"),
    (lambda: vantle.Image.new(5, 5, "nocolour"), ValueError, "a colour must be"),
    (lambda: vantle.Image.new(5, 5, (1, 2, 300)), ValueError, "a colour component must be from 0 to 255"),
    (lambda: vantle.Image.new(5, 5, 7), TypeError, "a colour must be"),
    (lambda: vantle.Image.new(5, 5).draw_text(b"bytes"), TypeError, "text must be a str"),
    (lambda: vantle.Image.new(5, 5).draw_text("a\0b"), ValueError, "NUL"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", size=0), ValueError, "size must be from 1"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", size=2.5), TypeError, "size must be an int"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", opacity=float("nan")), ValueError, "opacity"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", gravity="up"), ValueError, "gravity must be one of"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", align="middle"), ValueError, "align must be"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", outline=101), ValueError, "outline must be from 0 to 100"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", shadow=3), TypeError, "shadow must be"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", angle=float("inf")), ValueError, "finite"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", angle=10 ** 400), ValueError, "finite"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", angle=-1e300), ValueError, "finite"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", size=True), TypeError, "size must be an int, not bool"),
    (lambda: vantle.Image.new(True, 5), TypeError, "width must be an int, not bool"),
    (lambda: vantle.Image.new(5, 5).encode("jpeg", quality=True), TypeError, "quality must be an int, not bool"),
    (lambda: vantle.Image.from_array(numpy.zeros((0, 5, 4), numpy.uint8)), ValueError, "not (0, 5, 4)"),
    (lambda: vantle.Image.from_array(numpy.zeros((5, 0, 3), numpy.uint8)), ValueError, "not (5, 0, 3)"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", tile=(-1, 0)), ValueError, "tile must be from 0"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", min_size=30), ValueError, "min_size must be from 1 to 24"),
    (lambda: vantle.Image.new(5, 5).draw_text("x", size=40000, outline=100), vantle.Error, "text too large to draw"),
    (lambda: vantle.Image.new(5, 5).encode("gif"), ValueError, "format must be png, jpeg, bmp or webp"),
    (lambda: vantle.Image.new(5, 5).encode("png", lossless=True), ValueError, "lossless is for WebP"),
    (lambda: vantle.Image.new(5, 5).save("x.jpg", lossless=True), ValueError, "lossless is for WebP"),
    (lambda: vantle.Image.new(5, 5).encode("webp", quality=50, lossless=True), ValueError, "not both"),
    (lambda: vantle.Image.new(16384, 1).encode("webp"), vantle.Error, "at most 16383 a side"),
    (lambda: vantle.Image.open(b"RIFF\x04\x00\x00\x00WEBP"), vantle.Error, "cannot decode image from memory"),
    (lambda: vantle.Image.new(5, 5).encode("png", quality=101), ValueError, "quality must be from 1 to 100"),
    (lambda: vantle.Image.new(5, 5).save("/nonexistent/dir/x.png"), FileNotFoundError, "/nonexistent/dir"),
    (lambda: vantle.Image.new(5, 5).draw("x"), TypeError, "draw takes a vantle.Text"),
]


def test_webp_goes_as_it_came_and_pillow_reads_it(tmp_path):
    rgba = noise(40, 30, 3)
    rgba[::7, ::5, 3] = 0  # transparent pixels keep their colours in a lossless file
    lossless = tmp_path / "lossless.webp"
    vantle.Image.from_array(rgba).save(lossless, lossless=True)
    assert numpy.array_equal(numpy.asarray(PILImage.open(lossless).convert("RGBA")), rgba)
    with vantle.Image.open(lossless) as image:
        assert numpy.array_equal(numpy.asarray(image), rgba)
        image.draw_text("Ag", size=20, color="red")
        drawn = numpy.asarray(image).copy()
        image.save(tmp_path / "again.webp")  # lossless in, lossless out
        assert image.encode("webp") == read(tmp_path / "again.webp")
    with vantle.Image.open(tmp_path / "again.webp") as again:
        assert numpy.array_equal(numpy.asarray(again), drawn)

    y, x = numpy.mgrid[0:30, 0:40]
    opaque = numpy.stack([x * 6, y * 8, 255 - x * 3, numpy.full_like(x, 255)], axis=-1).astype(numpy.uint8)
    image = vantle.Image.from_array(opaque)
    assert image.encode("webp") == image.encode("webp", quality=90)  # other inputs: lossy at 90
    lossy = image.encode("webp", quality=40)
    assert lossy[12:16] == b"VP8 " and len(lossy) < len(image.encode("webp"))
    back = numpy.asarray(PILImage.open(io.BytesIO(lossy)).convert("RGB")).astype(int)
    assert numpy.abs(back - opaque[..., :3]).mean() < 4
    # A lossy WebP in goes out at about its own quality.
    again = vantle.Image.open(lossy).encode("webp")
    assert any(again == vantle.Image.open(lossy).encode("webp", quality=q) for q in range(37, 44))


def pillow_animation(path, disposal, interlace):
    """Eight frames of shapes moving over transparency, as Pillow writes them."""
    frames = []
    for i in range(8):
        frame = PILImage.new("RGBA", (50, 40), (0, 0, 0, 0))
        draw = ImageDraw.Draw(frame)
        draw.ellipse((i * 4, 5, i * 4 + 16, 21), fill=(255, 200, 0, 255))
        draw.rectangle((2, 30, 2 + i * 5, 36), fill=(0, 100, 255, 255))
        frames.append(frame)
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[20 + 10 * i for i in range(8)], loop=3,
                   disposal=disposal, interlace=interlace)


@pytest.mark.parametrize("disposal,interlace", [(0, True), (1, False), (2, True), (3, False)])
def test_animation_frames_are_pillows(tmp_path, disposal, interlace):
    path = str(tmp_path / "a.gif")
    pillow_animation(path, disposal, interlace)
    animation = vantle.Animation.open(path)
    assert (animation.size, animation.frame_count, animation.loop_count) == ((50, 40), 8, 3)
    count = 0
    with PILImage.open(path) as theirs:
        for k, frame in enumerate(animation):
            theirs.seek(k)
            want = numpy.asarray(theirs.convert("RGBA")).astype(int)
            got = numpy.asarray(frame).astype(int)
            shown = (want[..., 3] > 0) | (got[..., 3] > 0)  # a transparent pixel's colour is no part of it
            assert numpy.array_equal(want[shown], got[shown]), k
            assert frame.delay == theirs.info["duration"] == 20 + 10 * k
            frame.draw_text("Ag", size=12)
            frame.save(str(tmp_path / ("f%d.png" % k)))
            count += 1
    assert count == 8
    with vantle.Image.open(path) as first:  # the loader's first frame is the animation's
        assert numpy.array_equal(numpy.asarray(first), numpy.asarray(next(iter(vantle.Animation.open(path)))))
    with pytest.raises(ValueError, match="read once"):
        list(animation)


def test_webp_animations_are_read_as_pillow_reads_them(tmp_path):
    path = str(tmp_path / "a.webp")
    frames = [PILImage.fromarray(noise(30, 20, k)) for k in range(4)]
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[30, 60, 90, 120], loop=4, quality=70)
    animation = vantle.Animation.open(path)
    assert (animation.size, animation.frame_count, animation.loop_count) == ((30, 20), 4, 4)
    theirs = PILImage.open(path)
    for k, frame in enumerate(animation):
        theirs.seek(k)
        assert numpy.array_equal(numpy.asarray(theirs.convert("RGBA")), numpy.asarray(frame)), k
        assert frame.delay == theirs.info["duration"] == 30 * (k + 1)


def test_a_broken_animation_fails_with_its_reason(tmp_path):
    path = str(tmp_path / "a.gif")
    pillow_animation(path, 1, False)
    data = read(path)
    animation = vantle.Animation.open(data[:-40])
    assert 0 < animation.frame_count < 8
    delays = []
    with pytest.raises(vantle.Error, match="frame %d truncated" % (animation.frame_count + 1)):
        for frame in animation:
            delays.append(frame.delay)
    assert delays == [20 + 10 * k for k in range(animation.frame_count)]  # the frames before it stand
    with pytest.raises(vantle.Error, match="not a GIF or WebP file"):
        vantle.Animation.open(io.BytesIO(b"\x89PNG\r\n\x1a\n"))


@pytest.mark.parametrize("call,kind,text", ERRORS)
def test_errors_say_what_went_wrong(call, kind, text):
    with pytest.raises(kind) as caught:
        call()
    assert text in str(caught.value)


@pytest.mark.parametrize("colour", ["256,0,0", "0,0,1000", "\u00b2,1,1", "1,\u0661,1", "9" * 5000 + ",1,1", "1,-1,1",
                                    "1,2", "#12345", "blac\u212a"], ids=lambda c: c[:12])
def test_colours_out_of_their_forms_are_refused_in_the_bindings_words(colour):
    with pytest.raises(ValueError, match="^a colour must be R,G,B"):
        vantle.parse_color(colour)


def test_a_row_stride_the_library_would_misread_is_copied_first():
    rgba = noise(7, 5, 6)
    for view in (rgba[::-1], rgba[:, ::-1], numpy.lib.stride_tricks.as_strided(rgba, (5, 7, 4), (4, 4, 1))):
        assert numpy.array_equal(numpy.asarray(vantle.Image.from_array(view)), view)


def test_a_closed_image_refuses_to_be_used():
    image = vantle.Image.new(5, 5)
    image.close()
    with pytest.raises(ValueError, match="closed"):
        image.width


def test_eight_threads_drawing_at_once_give_what_one_gives():
    texts = [vantle.Text("thread %d" % i, size=14 + i, outline=1, angle=5 * i, gravity="center") for i in range(4)]

    def job(i):
        image = vantle.Image.from_array(noise(80, 60, i))
        image.draw(texts[i % 4]).draw_text("and %d" % i, size=12, shadow=(1, 1, 1))
        return image.encode("png", compact=True)

    serial = [job(i) for i in range(64)]
    results = [None] * 64

    def worker(k):
        for i in range(k, 64, 8):
            results[i] = job(i)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


def in_two_threads(first, second):
    """Runs first() in a new thread and second() in this one as soon as the
    other is under way; gives what first() returned or raised."""
    started, outcome = threading.Event(), []

    def run():
        started.set()
        try:
            outcome.append(first())
        except ValueError as e:
            outcome.append(str(e))

    thread = threading.Thread(target=run)
    thread.start()
    started.wait()
    second()
    thread.join()
    return outcome[0]


def big_image():
    return vantle.Image.new(2500, 2500, "teal")


def turned_image():
    return vantle.Image.open(TURNED)


TURNED = turned_png(1200, 700)
TILED = vantle.Text("Wide", size=100, outline=2, tile=(0, 0))

# Calls that take long enough on a large image for a close() from another
# thread to land while they run, each with the image it is made on.
CALLS = {
    "encode": (big_image, lambda image, path: image.encode("png")),
    "save": (big_image, lambda image, path: image.save(path, format="bmp")),
    "to_pil": (big_image, lambda image, path: image.to_pil().tobytes()[-8:]),
    "array": (big_image, lambda image, path: numpy.asarray(image)[-1, -1].tolist()),
    "draw": (big_image, lambda image, path: image.draw(TILED).size),
    "fill": (big_image, lambda image, path: image.fill((0, 0, 2500, 2500), "red").size),
    "flatten": (big_image, lambda image, path: image.flatten().size),
    "orient": (turned_image, lambda image, path: image.orient().size),
}


@pytest.mark.parametrize("make,call", CALLS.values(), ids=CALLS.keys())
def test_closing_an_image_while_another_thread_calls_it_frees_it_after_the_call(tmp_path, make, call):
    path = str(tmp_path / "out.bmp")
    alone = call(make(), path)
    for _ in range(12):
        image = make()
        outcome = in_two_threads(lambda: call(image, path), image.close)
        assert outcome in (alone, "the image is closed")
        with pytest.raises(ValueError, match="closed"):
            image.size


# A change and a read of one image from two threads: the read sees the image
# before the change or after it, never during.
CHANGES = {
    "fill": (big_image, lambda image: image.fill((0, 0, 2500, 2500), "red")),
    "flatten": (lambda: vantle.Image.from_array(numpy.full((1500, 1500, 4), 100, numpy.uint8)),
                lambda image: image.flatten("yellow")),
    "orient": (turned_image, lambda image: image.orient()),
}


@pytest.mark.parametrize("make,change", CHANGES.values(), ids=CHANGES.keys())
def test_a_read_racing_a_change_sees_the_image_before_or_after_it(make, change):
    before = make().encode("bmp")
    after = change(make()).encode("bmp")
    for _ in range(12):
        image = make()
        assert in_two_threads(lambda: image.encode("bmp"), lambda: change(image)) in (before, after)


class Interrupted(Exception):
    pass


def waiting_in_the_binding(thread):
    """Whether thread waits for a condition of threading, called from the binding."""
    frame = sys._current_frames().get(thread.ident)
    if frame is None or (frame.f_code.co_name, frame.f_code.co_filename) != ("wait", threading.__file__):
        return False
    while frame is not None and frame.f_code.co_filename != vantle.__file__:
        frame = frame.f_back
    return frame is not None


def test_a_change_interrupted_while_it_waits_for_a_read_leaves_the_image_usable(monkeypatch):
    """As Ctrl-C in an interactive session does: the change gives up, the
    read ends, and the image takes reads and changes again."""
    image = vantle.Image.new(40, 30, "teal")
    reading, release = threading.Event(), threading.Event()
    frombytes = PILImage.frombytes

    def slow_frombytes(*arguments):
        reading.set()
        release.wait()
        return frombytes(*arguments)

    monkeypatch.setattr(PILImage, "frombytes", slow_frombytes)
    reader = threading.Thread(target=image.to_pil)
    reader.start()
    reading.wait()

    def interrupt():
        while not waiting_in_the_binding(threading.main_thread()):
            pass
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    def raise_interrupted(number, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGUSR1, raise_interrupted)
    try:
        threading.Thread(target=interrupt).start()
        with pytest.raises(Interrupted):
            image.fill((0, 0, 5, 5), "red")
    finally:
        signal.signal(signal.SIGUSR1, previous)
        release.set()
        reader.join()
    afterwards = []
    later = threading.Thread(target=lambda: afterwards.append(image.fill((0, 0, 5, 5), "red").encode("bmp")),
                             daemon=True)
    later.start()
    later.join(60)  # not a measure of speed: a thread still waiting then waits for ever
    assert afterwards == [vantle.Image.new(40, 30, "teal").fill((0, 0, 5, 5), "red").encode("bmp")]


def test_the_colour_names_are_the_commands():
    with open(os.path.join(ROOT, "cli", "colours.h")) as f:
        names = re.findall(r'\{"([a-z]+)", (\d+), (\d+), (\d+)\}', f.read())
    assert {n: (int(r), int(g), int(b)) for n, r, g, b in names} == vantle._colours.NAMED
    assert vantle.parse_color("#0a0") == (0, 170, 0) and vantle.parse_color("1, 2, 3") == (1, 2, 3)


def test_it_installs_offline_into_a_virtual_environment(tmp_path):
    env = tmp_path / "env"
    own = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # the installed copy, not this tree
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env)], check=True)
    subprocess.run([str(env / "bin" / "pip"), "install", "-q", "--no-index", "--no-build-isolation",
                    os.path.join(ROOT, "python")], check=True, cwd=tmp_path, env=own)
    out = subprocess.run([str(env / "bin" / "python"), "-c",
                          "import vantle, os; print(vantle.version(), os.path.dirname(vantle.__file__))"],
                         check=True, cwd=tmp_path, capture_output=True, text=True, env=own).stdout.split()
    assert out[0] == vantle.version() and out[1].startswith(str(env))


def test_the_readmes_example_runs_as_it_stands(tmp_path):
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    example = re.search(r"## Python\n.*?```python\n(.*?)```", readme, re.S).group(1)
    vantle.Image.from_array(noise(1280, 720, 4)).save(str(tmp_path / "photo.jpg"))
    subprocess.run([sys.executable, "-c", example], check=True, cwd=tmp_path, capture_output=True)
    assert vantle.Image.open(str(tmp_path / "captioned.jpg")).size == (1280, 720)


def captioned(source, target, writer_options=None, **text):
    """The binding's captioning loop: every frame drawn with one Text."""
    caption = vantle.Text("Caption", **(text or {"size": 10, "gravity": "bottom", "offset": (0, 1)}))
    with vantle.Animation.open(source) as clip, vantle.AnimationWriter(target, like=clip,
                                                                        **(writer_options or {})) as out:
        for frame in clip:
            out.add(frame.draw(caption))
    return caption


def pillow_frames(path):
    """Every frame as RGBA, its delay, and the loop count, as Pillow reads them."""
    frames = []
    with PILImage.open(path) as image:
        for k in range(image.n_frames):
            image.seek(k)
            image.load()
            frames.append((numpy.asarray(image.convert("RGBA")).astype(int), image.info["duration"]))
        return frames, image.info.get("loop")


@pytest.mark.parametrize("kind", ["gif", "webp"])
def test_a_captioned_animation_keeps_its_frames_delays_loop_and_the_pixels_away_from_the_caption(tmp_path, kind):
    source, target = str(tmp_path / ("in." + kind)), str(tmp_path / ("out." + kind))
    if kind == "gif":
        pillow_animation(source, 1, False)
    else:
        frames = [PILImage.fromarray(noise(50, 40, k)) for k in range(5)]
        frames[0].save(source, save_all=True, append_images=frames[1:], duration=[30, 60, 90, 120, 150], loop=4,
                       lossless=True)
    caption = captioned(source, target)
    (before, loop_before), (after, loop_after) = pillow_frames(source), pillow_frames(target)
    assert len(after) == len(before) and loop_after == loop_before
    assert [d for _, d in after] == [d for _, d in before]
    top = 40 - caption.measure().height - 2
    for (want, _), (got, _) in zip(before, after):
        if kind == "gif":  # transparent stays transparent, whatever colour Pillow gives it
            assert numpy.array_equal(want[:top, :, 3], got[:top, :, 3])
            shown = want[:top, :, 3] > 0
            assert numpy.array_equal(want[:top][shown], got[:top][shown])
        else:
            assert numpy.array_equal(want[:top], got[:top])
        assert not numpy.array_equal(want, got)  # and the caption is on every frame


def test_a_lossless_webp_gives_the_exact_drawing_of_every_frame(tmp_path):
    source, target = str(tmp_path / "in.webp"), str(tmp_path / "out.webp")
    frames = [PILImage.fromarray(noise(40, 30, k)) for k in range(3)]
    frames[0].save(source, save_all=True, append_images=frames[1:], duration=50, loop=0, lossless=True)
    caption = captioned(source, target)
    with vantle.Animation.open(source) as clip, vantle.Animation.open(target) as out:
        for want, got in zip(clip, out):
            assert numpy.array_equal(numpy.asarray(want.draw(caption)), numpy.asarray(got))


def test_an_animation_writer_streams_to_memory_and_leaves_nothing_when_it_fails(tmp_path):
    path = str(tmp_path / "in.gif")
    pillow_animation(path, 1, False)
    captioned(path, str(tmp_path / "out.gif"))
    with vantle.Animation.open(path) as clip:
        data = vantle.AnimationWriter(format="GIF", like=clip)
        caption = vantle.Text("Caption", size=10, gravity="bottom", offset=(0, 1))
        for frame in clip:
            data.add(frame.draw(caption))
        assert data.finish() == read(str(tmp_path / "out.gif"))
    abandoned = str(tmp_path / "abandoned.gif")
    with pytest.raises(RuntimeError):
        with vantle.AnimationWriter(abandoned) as out:
            out.add(vantle.Image.new(5, 5), 10)
            raise RuntimeError
    assert not os.path.exists(abandoned)
    with vantle.AnimationWriter(abandoned) as out:
        out.add(vantle.Image.new(5, 5), 10)
        with pytest.raises(vantle.Error):
            out.add(vantle.Image.new(6, 5), 10)
    assert not os.path.exists(abandoned)
    with pytest.raises(vantle.Error, match="(?i)gif"):
        vantle.AnimationWriter(abandoned, lossless=True).add(vantle.Image.new(5, 5), 10)
    with pytest.raises(ValueError, match="cannot tell what to write to x.png"):
        vantle.AnimationWriter("x.png")
    with pytest.raises(ValueError, match="a frame at least"):
        vantle.AnimationWriter(format="webp").finish()
    with pytest.raises(TypeError, match="needs a delay"):
        vantle.AnimationWriter(format="webp").add(vantle.Image.new(5, 5))
    with pytest.raises(ValueError, match="delay must be from 0 to 655350"):
        vantle.AnimationWriter(format="webp").add(vantle.Image.new(5, 5), -1)
    assert not os.path.exists(abandoned)


def test_closing_an_animation_writer_while_another_thread_adds_frees_it_after_the_call(tmp_path, monkeypatch):
    lib, freed = vantle._lib, []
    real_add, real_free = lib.vantle_animation_writer_add, lib.vantle_animation_writer_free
    monkeypatch.setattr(lib, "vantle_animation_writer_free", lambda writer: (freed.append(writer), real_free(writer)))
    out = vantle.AnimationWriter(str(tmp_path / "out.gif"))

    def closed_during_the_call(writer, image, delay):
        closing = threading.Thread(target=out.close)
        closing.start()
        closing.join()
        assert not freed, "the writer was freed under the call running on it"
        return real_add(writer, image, delay)

    monkeypatch.setattr(lib, "vantle_animation_writer_add", closed_during_the_call)
    out.add(vantle.Image.new(5, 5), 10)
    assert len(freed) == 1
    with pytest.raises(ValueError, match="finished or closed"):
        out.finish()
    assert not os.path.exists(str(tmp_path / "out.gif"))


def test_an_animation_writer_takes_one_frame_at_a_time_from_many_threads(monkeypatch):
    lib, inside, overlapped = vantle._lib, threading.Semaphore(0), []
    real_add = lib.vantle_animation_writer_add
    out = vantle.AnimationWriter(format="gif")
    out.add(vantle.Image.new(5, 5), 10)
    other = threading.Thread(target=lambda: out.add(vantle.Image.new(5, 5, "red"), 10))

    def add(writer, image, delay):
        if other.is_alive():
            inside.release()  # the other thread's call is running
        elif not overlapped:
            other.start()  # its add waits for this one to return
            overlapped.append(inside.acquire(timeout=0.5))
        return real_add(writer, image, delay)

    monkeypatch.setattr(lib, "vantle_animation_writer_add", add)
    out.add(vantle.Image.new(5, 5, "blue"), 10)
    other.join()
    assert overlapped == [False]
    assert vantle.Animation.open(out.finish()).frame_count == 3

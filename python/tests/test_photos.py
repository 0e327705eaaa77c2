"""Photos through the binding as through the command: upright on open, the
profile kept and the EXIF block dropped unless asked, names the library
cannot write refused, transparency flattened for JPEG, the system's failures
as OSError, sizes in percent of the shorter side, missing glyphs warned of,
and the command's very bytes for the same drawing."""

import errno
import os
import subprocess
import warnings

import numpy
import pytest
from PIL import Image as PILImage
from PIL import ImageCms, ImageOps

import vantle

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ORIENTATION, MAKE, DATE = 0x0112, 0x010F, 0x0132
PROFILE = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def picture(w, h, seed=1, alpha=False):
    """A picture whose corners differ, so that any turn or mirror shows."""
    rgba = numpy.random.default_rng(seed).integers(0, 256, (h, w, 4), dtype=numpy.uint8)
    rgba[..., 3] = 255
    rgba[:4, :4] = (255, 0, 0, 255)
    if alpha:
        rgba[h // 2:, :, 3] = 0
    return rgba


def phone_photo(path, orientation, w=40, h=24, fmt="JPEG"):
    """A photo as a phone writes it: EXIF with an orientation, a camera and a
    date, and an ICC profile."""
    exif = PILImage.Exif()
    exif[ORIENTATION] = orientation
    exif[MAKE] = "Phonemaker"
    exif[DATE] = "2026:05:04 03:02:01"
    PILImage.fromarray(picture(w, h)[..., :3], "RGB").save(path, fmt, exif=exif.tobytes(), icc_profile=PROFILE)
    return str(path)


@pytest.mark.parametrize("orientation", range(1, 9))
def test_open_turns_the_pixels_upright_and_orient_false_keeps_them(tmp_path, orientation):
    path = phone_photo(tmp_path / "p.png", orientation, fmt="PNG")
    stored = numpy.asarray(PILImage.open(path).convert("RGBA"))
    upright = numpy.asarray(ImageOps.exif_transpose(PILImage.open(path)).convert("RGBA"))
    with vantle.Image.open(path) as image:
        assert image.orientation == orientation
        assert numpy.array_equal(numpy.asarray(image), upright)
    with open(path, "rb") as f:
        as_bytes = vantle.Image.open(f.read(), orient=False)
    assert as_bytes.orientation == orientation
    assert numpy.array_equal(numpy.asarray(as_bytes), stored)


@pytest.mark.parametrize("ext", ["jpg", "png"])
def test_the_profile_is_kept_and_the_exif_dropped_unless_asked(tmp_path, ext):
    source = phone_photo(tmp_path / "p.jpg", 6)
    private, kept, as_stored = (str(tmp_path / (n + "." + ext)) for n in ("private", "kept", "stored"))
    vantle.Image.open(source).save(private)
    vantle.Image.open(source).save(kept, keep_exif=True)
    vantle.Image.open(source, orient=False).save(as_stored, keep_exif=True)
    for path in (private, kept, as_stored):
        assert PILImage.open(path).info.get("icc_profile") == PROFILE
    assert not PILImage.open(private).getexif()
    exif = PILImage.open(kept).getexif()
    assert exif[ORIENTATION] == 1 and exif[MAKE] == "Phonemaker" and exif[DATE] == "2026:05:04 03:02:01"
    assert PILImage.open(kept).size == (24, 40)
    assert PILImage.open(as_stored).getexif()[ORIENTATION] == 6 and PILImage.open(as_stored).size == (40, 24)
    assert vantle.Image.open(source).encode(ext.replace("jpg", "jpeg"), keep_exif=True) == open(kept, "rb").read()


@pytest.mark.parametrize("name", ["x.avif", "x.tiff", "x.gif", "noext", "dir.png/x"])
def test_a_name_the_library_does_not_write_is_refused_and_nothing_written(tmp_path, name):
    path = tmp_path / name
    with pytest.raises(ValueError, match="png, jpeg, bmp and webp") as caught:
        vantle.Image.new(8, 8).save(path)
    assert str(path) in str(caught.value)
    assert not os.path.exists(path)
    vantle.Image.new(8, 8).save(tmp_path / "forced.webp", format="png")
    assert open(tmp_path / "forced.webp", "rb").read(4) == b"\x89PNG"


def test_transparency_is_flattened_onto_the_background_for_jpeg_only():
    rgba = picture(32, 32, alpha=True)
    rgba[16:, :, :3] = (106, 139, 216)  # the colour under the transparent half
    image = vantle.Image.from_array(rgba)
    for background in ("white", "black", (10, 200, 30)):
        flattened = vantle.Image.from_array(rgba).flatten(background)
        assert image.encode("jpeg", background=background) == flattened.encode("jpeg")
    white = numpy.asarray(vantle.Image.open(image.encode("jpeg")))
    assert (white[20:, :, :3] >= 250).all()
    assert vantle.Image.open(image.encode("png")).encode("png") == image.encode("png")
    assert numpy.array_equal(numpy.asarray(image), rgba)  # the image itself keeps its transparency


def unwritable_for_anyone(tmp_path):
    """A place no one may create a file in, root included: a read-only
    folder for others, the sysfs root for root."""
    if os.geteuid() == 0:
        return "/sys/x.png"
    folder = tmp_path / "locked"
    folder.mkdir(mode=0o500)
    return str(folder / "x.png")


def test_failures_of_the_file_system_are_the_matching_oserror(tmp_path):
    (tmp_path / "file.png").write_bytes(vantle.Image.new(4, 4).encode("png"))
    (tmp_path / "folder.png").mkdir()
    cases = [
        (lambda p: vantle.Image.open(p), str(tmp_path / "missing.png"), FileNotFoundError, errno.ENOENT),
        (lambda p: vantle.Image.open(p), str(tmp_path / "folder.png"), IsADirectoryError, errno.EISDIR),
        (lambda p: vantle.Image.open(p), str(tmp_path / "file.png" / "x.png"), NotADirectoryError, errno.ENOTDIR),
        (lambda p: vantle.Image.new(4, 4).save(p), str(tmp_path / "no" / "x.png"), FileNotFoundError, errno.ENOENT),
        (lambda p: vantle.Image.new(4, 4).save(p), str(tmp_path / "file.png" / "x.png"), NotADirectoryError,
         errno.ENOTDIR),
        (lambda p: vantle.Image.new(4, 4).save(p), unwritable_for_anyone(tmp_path), PermissionError, errno.EACCES),
        (lambda p: vantle.Image.new(400, 400).save(p, format="png"), "/dev/full", OSError, errno.ENOSPC),
    ]
    for call, path, kind, code in cases:
        with pytest.raises(kind) as caught:
            call(path)
        assert caught.value.errno == code, path
        assert caught.value.strerror == os.strerror(code) and caught.value.filename == path
    with pytest.raises(vantle.Error, match="cannot decode image"):
        vantle.Image.open(b"not an image")
    (tmp_path / "empty.png").write_bytes(b"")
    with pytest.raises(vantle.Error, match="cannot read file"):
        vantle.Image.open(str(tmp_path / "empty.png"))


@pytest.mark.parametrize("size", [(400, 200), (200, 400)])
def test_a_size_in_percent_is_a_share_of_the_shorter_side(size):
    def drawn(s):
        return vantle.Image.new(*size).draw_text("Share", size=s, gravity="center").encode("png")

    assert drawn("10%") == drawn(20) and drawn("12.5%") == drawn(25) and drawn("0.01%") == drawn(1)
    for bad in ("0%", "-5%", "1001%", "x%"):
        with pytest.raises(ValueError, match="shorter side"):
            drawn(bad)
    with pytest.raises(ValueError, match="a Text takes pixels"):
        vantle.Text("x", size="5%")


def test_a_character_the_font_lacks_warns_once_per_text_naming_it():
    image = vantle.Image.new(100, 40)
    with pytest.warns(vantle.MissingGlyphWarning) as caught:
        image.draw_text("snow \u2603\u2603 and \U0001F600")
        vantle.Text("plain \u2603")
    assert len(caught) == 2 and issubclass(vantle.MissingGlyphWarning, UserWarning)
    assert "\u2603 \U0001F600" in str(caught[0].message) and "2 characters" in str(caught[0].message)
    assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        image.draw_text("all here")


def test_dir_shows_the_api_and_not_what_it_imports():
    names = dir(vantle)
    assert {"Image", "Text", "Error", "MissingGlyphWarning", "Gravity"} <= set(names)
    assert not {"ctypes", "os", "math", "weakref", "struct", "warnings"} & set(names)


def built_command():
    """The vantle command built beside the library the binding loads."""
    places = [os.path.join(d, "cli", "vantle") for d in os.environ.get("LD_LIBRARY_PATH", "").split(":") if d]
    return next((p for p in places if os.access(p, os.X_OK)), os.path.join(ROOT, "build", "cli", "vantle"))


COMMAND = os.environ.get("VANTLE_COMMAND") or built_command()

# One drawing each: the command's options, and the binding's calls that ask
# the same.
SAME_DRAWINGS = [
    ([], {}, {}),
    (["--keep-exif"], {}, {"keep_exif": True}),
    (["--no-orient"], {"orient": False}, {}),
    (["--no-orient", "--keep-exif"], {"orient": False}, {"keep_exif": True}),
    (["--quality", "70"], {}, {"quality": 70}),
    (["--quality", "70", "--subsampling", "444"], {}, {"quality": 70, "subsampling": "444"}),
    (["--subsampling", "422"], {}, {"subsampling": 422}),
    (["--compact"], {}, {"compact": True}),
    (["--exact"], {}, {"compact": False}),
    (["--size", "10%", "--gravity", "bottom"], {}, {}),
    (["--lossless"], {}, {"lossless": True}),
]


# Each drawing from each source to each format (--lossless to WebP alone).
SAME_CASES = [(ext, source, *drawing) for drawing in SAME_DRAWINGS
              for source in ["phone", "q83-422", "transparent", "webp", "lossless-webp"]
              for ext in ["jpg", "png", "webp"] if ext == "webp" or "--lossless" not in drawing[0]]


@pytest.mark.skipif(not os.access(COMMAND, os.X_OK), reason="the command is not built")
@pytest.mark.parametrize("ext,source,flags,open_options,save_options", SAME_CASES)
def test_the_command_and_the_binding_write_the_same_bytes(tmp_path, source, ext, flags, open_options,
                                                          save_options):
    if source == "phone":
        path = phone_photo(tmp_path / "in.jpg", 6, w=120, h=80)
    elif source == "q83-422":  # its own tables and chroma kept by default, or overridden alike
        path = str(tmp_path / "in.jpg")
        PILImage.fromarray(picture(120, 80)[..., :3]).save(path, quality=83, subsampling="4:2:2")
    elif source == "transparent":
        path = str(tmp_path / "in.png")
        vantle.Image.from_array(picture(120, 80, alpha=True)).save(path)
    else:  # a WebP goes out as it came, lossy at its own quality or lossless
        path = str(tmp_path / "in.webp")
        PILImage.fromarray(picture(120, 80, alpha=True)).save(path, quality=55, lossless=source == "lossless-webp")
    by_command, by_binding = str(tmp_path / ("c." + ext)), str(tmp_path / ("b." + ext))
    env = dict(os.environ, LD_LIBRARY_PATH=os.environ.get("LD_LIBRARY_PATH") or os.path.join(ROOT, "build"))
    subprocess.run([COMMAND, "draw", "--text", "Caption", "--offset", "3,4", "--outline", "1"] + flags +
                   [path, by_command], check=True, env=env)
    size = "10%" if "10%" in flags else 24
    gravity = "bottom" if "bottom" in flags else "top-left"
    with vantle.Image.open(path, **open_options) as image:
        image.draw_text("Caption", size=size, gravity=gravity, offset=(3, 4), outline=1)
        image.save(by_binding, **save_options)
    assert open(by_command, "rb").read() == open(by_binding, "rb").read()


def test_fields_say_what_the_command_fills_in(tmp_path):
    from PIL import TiffImagePlugin

    exif = PILImage.Exif()
    exif[ORIENTATION], exif[MAKE], exif[0x0110], exif[0x8298] = 6, "Canon", "Canon EOS R5", "Me  "
    exif[0x8769] = {0x9003: "2026:05:04 03:02:01", 0x829A: TiffImagePlugin.IFDRational(1, 125), 0x8827: 400}
    exif[0x8825] = {2: (TiffImagePlugin.IFDRational(52, 1),) * 3}  # where it was taken: never a field
    path = str(tmp_path / "holiday.photo.jpg")
    PILImage.new("RGB", (60, 40)).save(path, exif=exif.tobytes())
    fields = vantle.Image.open(path).fields
    assert fields == {"name": "holiday.photo.jpg", "stem": "holiday.photo", "ext": "jpg", "width": "40",
                      "height": "60", "date": "2026-05-04", "time": "03:02", "camera": "Canon EOS R5",
                      "exif:Orientation": "1", "exif:Make": "Canon", "exif:Model": "Canon EOS R5",
                      "exif:Copyright": "Me", "exif:ExposureTime": "1/125", "exif:ISOSpeedRatings": "400",
                      "exif:DateTimeOriginal": "2026:05:04 03:02:01"}
    stored = vantle.Image.open(open(path, "rb").read(), orient=False).fields
    assert stored["width"] == "40" and stored["exif:Orientation"] == "6" and "name" not in stored
    assert vantle.Image.new(7, 5).fields == {"width": "7", "height": "5"}
    caption = "{camera}, {date}".format(**fields)
    assert caption == "Canon EOS R5, 2026-05-04"


def test_a_type_checker_knows_the_gravities_and_the_tuples(tmp_path):
    checker = pytest.importorskip("mypy.api")
    script = tmp_path / "use.py"
    script.write_text('import vantle\n'
                      'image = vantle.Image.new(10, 10)\n'
                      'image.draw_text("x", size="5%", gravity="bottom", align="center", outline=(2, "black"),\n'
                      '                shadow=(1, 1, 2, "black", 0.5), box=("black", 4, 0.5))\n'
                      'image.draw_text("x", gravity="upward")\n'
                      'image.draw_text("x", shadow=(1, "a"))\n')
    out, _, status = checker.run([str(script), "--no-incremental", "--cache-dir", str(tmp_path / "cache")])
    assert status == 1
    assert [int(line.split(":")[1]) for line in out.splitlines() if line.startswith(str(script))] == [5, 6]
    assert "Literal['top-left'" in out


def clip(path, kind):
    """Six frames of a picture moving over transparency, as Pillow writes them."""
    frames = [PILImage.fromarray(numpy.roll(picture(60, 40, alpha=True), 5 * k, axis=1)) for k in range(6)]
    options = {"lossless": True} if kind == "lossless-webp" else {}
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[20, 40, 60, 80, 100, 120], loop=2,
                   **options)
    return path


# An animation through the command, the binding's loop and the Dask helper:
# the source, the output's format, the command's options and the writer's.
SAME_ANIMATIONS = [
    ("gif", "gif", [], {}),
    ("gif", "webp", [], {}),
    ("gif", "webp", ["--quality", "60"], {"quality": 60}),
    ("lossless-webp", "webp", [], {}),
    ("lossless-webp", "gif", [], {}),
]


@pytest.mark.skipif(not os.access(COMMAND, os.X_OK), reason="the command is not built")
@pytest.mark.parametrize("source,ext,flags,writer_options", SAME_ANIMATIONS)
def test_the_command_the_binding_and_dask_caption_an_animation_alike(tmp_path, source, ext, flags, writer_options):
    import vantle.dask

    path = clip(str(tmp_path / ("in." + ("gif" if source == "gif" else "webp"))), source)
    by_command, by_binding = str(tmp_path / ("c." + ext)), str(tmp_path / ("b." + ext))
    env = dict(os.environ, LD_LIBRARY_PATH=os.environ.get("LD_LIBRARY_PATH") or os.path.join(ROOT, "build"))
    subprocess.run([COMMAND, "draw", "--text", "Caption", "--size", "25%", "--gravity", "bottom"] + flags +
                   [path, by_command], check=True, env=env)
    caption = vantle.Text("Caption", size=10, gravity="bottom", offset=(0, 10))
    with vantle.Animation.open(path) as animation, \
            vantle.AnimationWriter(by_binding, like=animation, **writer_options) as out:
        for frame in animation:
            out.add(frame.draw(caption))
    texts = [{"text": "Caption", "size": "25%", "gravity": "bottom", "offset": (0, 10)}]
    by_dask = vantle.dask.caption_one(path, texts, format=ext, quality=writer_options.get("quality"))
    expected = open(by_command, "rb").read()
    assert open(by_binding, "rb").read() == expected
    assert by_dask == {"key": path, "output": expected}
    with vantle.Animation.open(by_command) as out:
        assert out.frame_count == 6 and out.loop_count == 2
        assert [frame.delay for frame in out] == [20, 40, 60, 80, 100, 120]


def test_dask_writes_an_animation_to_a_still_format_as_its_first_frame(tmp_path):
    import vantle.dask

    path = clip(str(tmp_path / "in.gif"), "gif")
    texts = [{"text": "Caption", "size": 10}]
    result = vantle.dask.caption_one(path, texts, format="png")
    with vantle.Image.open(path) as first:
        first.draw_text("Caption", size=10)
        assert result == {"key": path, "output": first.encode("png")}
    written = str(tmp_path / "out" / "in.gif")
    assert vantle.dask.caption_one(path, texts, format=None, path=written) == {"key": path, "path": written}
    with vantle.Animation.open(written) as out:
        assert out.frame_count == 6
    assert vantle.dask.plan_outputs([path], str(tmp_path / "out")) == [written]
    still = str(tmp_path / "still.png")
    vantle.Image.new(30, 20, "navy").save(still)
    one = vantle.dask.caption_one(still, texts, format="gif")["output"]
    with vantle.Animation.open(one) as out:
        assert one[:6] == b"GIF89a" and out.frame_count == 1
    assert vantle.dask.plan_outputs([path], str(tmp_path / "out"), format="gif") == [str(tmp_path / "out" / "in.gif")]


@pytest.mark.parametrize("flags", [{}, {"keep_exif": True}, {"quality": 70, "subsampling": "444"},
                                   {"compact": False}, {"subsampling": 422}])
@pytest.mark.parametrize("orientation", [1, 6])
def test_a_photo_opened_from_its_path_writes_what_its_bytes_give(tmp_path, flags, orientation):
    """From a path a JPEG goes a band of rows at a time (unless it is to be
    turned first); from bytes it is decoded whole: the files are the same."""
    path = phone_photo(tmp_path / "in.jpg", orientation, w=130, h=70)
    outputs = []
    for source in (path, open(path, "rb").read()):
        out = str(tmp_path / ("out%d.jpg" % len(outputs)))
        with vantle.Image.open(source) as image:
            image.draw_text("Caption", size="12%", gravity="bottom-right", offset=(3, 4), outline=1)
            image.draw_text("(c)", size=9, opacity=0.4, angle=90, tile=(6, 6))
            image.save(out, **flags)
        outputs.append(open(out, "rb").read())
    assert outputs[0] == outputs[1]


def test_an_opened_photo_bad_after_its_header_fails_when_its_pixels_are_needed(tmp_path):
    path = str(tmp_path / "in.jpg")
    PILImage.fromarray(picture(64, 64)[..., :3]).save(path, quality=90)
    whole = open(path, "rb").read()
    with open(path, "wb") as f:
        f.write(whole[: len(whole) // 2])
    try:
        expected = numpy.asarray(vantle.Image.open(open(path, "rb").read()))
    except vantle.Error as e:
        with vantle.Image.open(path) as image, pytest.raises(vantle.Error) as caught:
            numpy.asarray(image)
        assert str(caught.value) == str(e).replace("from memory", path)
    else:
        with vantle.Image.open(path) as image:
            assert (numpy.asarray(image) == expected).all()

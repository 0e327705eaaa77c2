#!/usr/bin/env python3
"""JPEGs re-saved through the vantle command, read back with Pillow: a photo
keeps its quality (the tables it was written with) and its chroma sampling,
comes out near its own size, and as near its pixels as Pillow's own re-save;
the options that say otherwise are obeyed, and --exact is the plain writer's.

    jpeg_resave.py VANTLE_COMMAND
"""
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image, JpegImagePlugin

sys.path.insert(0, str(Path(__file__).parent))
from photo_like import photo, psnr  # noqa: E402

vantle = sys.argv[1]
work = Path(tempfile.mkdtemp())
failures = []
checks = 0
SAMPLING = {0: "444", 1: "422", 2: "420"}  # as Pillow names them


def check(what, ok):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run(*args):
    result = subprocess.run([vantle, *map(str, args)], capture_output=True, text=True)
    if result.returncode != 0:
        print(" ".join(map(str, args)), "->", result.returncode, result.stderr)
    return result


def written(path):
    """A JPEG's tables and chroma sampling, as Pillow reads them."""
    im = Image.open(path)
    return im.quantization, SAMPLING.get(JpegImagePlugin.get_sampling(im))


def tables_of(quality):
    """The standard tables at a quality, as Pillow writes them."""
    Image.new("RGB", (8, 8)).save(work / "tables.jpg", quality=quality)
    return Image.open(work / "tables.jpg").quantization


picture = photo(640, 480)

# Photos with chroma halved both ways, re-saved: near their size, in their
# own sampling and tables, at least as near their pixels as Pillow's re-save.
for quality in (85, 95):
    source, out = work / f"q{quality}.jpg", work / f"q{quality}-out.jpg"
    picture.save(source, quality=quality, subsampling="4:2:0")
    check(f"q{quality}: re-saved", run("draw", source, out).returncode == 0)
    ratio = out.stat().st_size / source.stat().st_size
    check(f"q{quality}: {ratio:.3f} times its size", 0.90 <= ratio <= 1.05)
    check(f"q{quality}: its own tables and chroma halved both ways", written(out) == written(source))
    pillow = work / f"q{quality}-pillow.jpg"
    Image.open(source).save(pillow, quality=quality, subsampling="4:2:0")
    ours, theirs = psnr(Image.open(source), Image.open(out)), psnr(Image.open(source), Image.open(pillow))
    check(f"q{quality}: {ours:.2f} dB against the input, Pillow's re-save {theirs:.2f}", ours >= theirs - 0.1)
    print(f"q{quality}: {ratio:.3f} times its size, {ours:.2f} dB against it (Pillow's re-save: {theirs:.2f} dB)")

# A camera's own tables (flatter than the standard ones) are written again as
# they are: near the file's size and as near its pixels as Pillow's re-save
# with quality="keep".
camera = ([min(255, round(2 + (i // 8 + i % 8) * 0.9)) for i in range(64)],
          [min(255, round(3 + (i // 8 + i % 8) * 1.6)) for i in range(64)])
source, out, pillow = work / "camera.jpg", work / "camera-out.jpg", work / "camera-pillow.jpg"
picture.save(source, qtables=list(camera), subsampling="4:2:0")
run("draw", source, out)
Image.open(source).save(pillow, quality="keep", optimize=True)
ratio = out.stat().st_size / source.stat().st_size
ours, theirs = psnr(Image.open(source), Image.open(out)), psnr(Image.open(source), Image.open(pillow))
check(f"camera tables: {ratio:.3f} times its size", 0.90 <= ratio <= 1.05)
check("camera tables: written again as they were", written(out) == written(source))
check(f"camera tables: {ours:.2f} dB against the input, Pillow's re-save {theirs:.2f}", ours >= theirs - 0.1)
print(f"camera tables: {ratio:.3f} times its size, {ours:.2f} dB against it (Pillow's: {theirs:.2f} dB)")

# A grey file's one table stays the luma table; chroma takes the standard
# table of the quality estimated from it.
picture.convert("L").save(work / "grey.jpg", quality=70)
run("draw", work / "grey.jpg", work / "grey-out.jpg")
tables, _ = written(work / "grey-out.jpg")
check("grey: its table kept, chroma at its quality",
      tables == {0: Image.open(work / "grey.jpg").quantization[0], 1: tables_of(70)[1]})

# The quality estimated from the tables: every file written with the standard
# tables gets back the very tables it had; the sampling is kept too.
for quality, sampling in ((10, "4:2:0"), (30, "4:4:4"), (50, "4:2:0"), (60, "4:2:2"), (75, "4:2:0"), (80, "4:4:4"),
                          (90, "4:2:0"), (92, "4:4:4"), (97, "4:2:2"), (100, "4:2:0")):
    source, out = work / f"e{quality}.jpg", work / f"e{quality}-out.jpg"
    picture.resize((96, 64)).save(source, quality=quality, subsampling=sampling)
    run("draw", source, out, "--text", "Hi")
    check(f"quality {quality} at {sampling}: kept", written(out) == written(source))

# Options over the input's own, and inputs that are not JPEG.
source = work / "q85.jpg"
cases = (
    (source, ["--quality", "70"], (tables_of(70), "420")),
    (source, ["--subsampling", "444"], (tables_of(85), "444")),
    (source, ["--subsampling", "422", "--quality", "95"], (tables_of(95), "422")),
    (source, ["--subsampling", "auto"], (tables_of(85), "420")),
    (work / "picture.png", [], (tables_of(90), "420")),
    (work / "picture.png", ["--quality", "95"], (tables_of(95), "420")),
    (source, ["--exact"], (tables_of(92), "444")),
    (source, ["--exact", "--quality", "75"], (tables_of(75), "420")),
)
picture.resize((160, 120)).save(work / "picture.png")
for input, options, want in cases:
    out = work / "option.jpg"
    check(f"{input.name} {' '.join(options) or 'by default'}: drawn", run("draw", input, out, *options).returncode == 0)
    check(f"{input.name} {' '.join(options) or 'by default'}: tables and sampling", written(out) == want)

# --exact is the plain writer: standard Huffman tables, so larger.
plain, compact = work / "plain.jpg", work / "compact.jpg"
run("draw", source, plain, "--exact", "--quality", "85")
run("draw", source, compact, "--subsampling", "420")
check("--exact is larger than the default", plain.stat().st_size > compact.stat().st_size)

for options, message in ((["--subsampling", "411"], "--subsampling must be 444, 422, 420 or auto, not '411'"),
                         (["--exact", "--subsampling", "420"], "--exact writes the plain form: give it without --subsampling"),
                         (["--exact", "--compact"], "--exact writes the plain form: give it without --compact")):
    result = run("draw", source, work / "refused.jpg", *options)
    check(f"{' '.join(options)}: refused", result.returncode == 2 and message in result.stderr)

print(f"{checks - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)

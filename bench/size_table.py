#!/usr/bin/env python3
"""The size table: the bytes each writer makes of the same pixels, beside
the peers (Pillow, ImageMagick, libgd), with each file's PSNR against its
input so that the sizes compare at the fidelity they buy.

    size_table.py VANTLE_COMMAND GD_RESAVE [WIDTH HEIGHT]

JPEG rows: a photo-like 1920x1080 picture written by Pillow at quality 75, 85
and 95 with chroma halved both ways, and with tables of a camera's kind
(flatter than the standard ones, which no quality's tables match), then
re-saved by each: vantle by default (compact, at the input's own
quality and chroma), vantle --exact (the plain writer, quality 92) and
--exact at the input's quality; Pillow at the input's quality, plain and
optimize=True, and with quality="keep" (the input's own tables); ImageMagick
(convert, which keeps the estimated quality); libgd at the input's quality.
"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "files"))
from photo_like import photo, psnr  # noqa: E402

vantle, gd_resave = sys.argv[1], sys.argv[2]
width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (1920, 1080)
work = Path(tempfile.mkdtemp())
# ImageMagick 6's own binary: a `convert` earlier on PATH may be something else.
magick = next((p for p in ("/usr/bin/convert-im6.q16", "/usr/bin/convert") if Path(p).exists()), None)


def vantle_writes(*options):
    return lambda source, out, quality: subprocess.run([vantle, "draw", source, out, *options], check=True)


def vantle_exact_at_quality(source, out, quality):
    subprocess.run([vantle, "draw", source, out, "--exact", "--quality", str(quality)], check=True)


def pillow_writes(**options):
    def write(source, out, quality):
        Image.open(source).save(out, **{"quality": quality, "subsampling": "4:2:0", **options})
    return write


def pillow_keeps(source, out, quality):
    Image.open(source).save(out, quality="keep")


def magick_writes(source, out, quality):
    subprocess.run([magick, source, out], check=True)


def gd_writes(source, out, quality):
    subprocess.run([gd_resave, source, out, str(quality)], check=True)


JPEG_WRITERS = [
    ("vantle (default)", vantle_writes()),
    ("vantle --exact", vantle_writes("--exact")),
    ("vantle --exact --quality Q", vantle_exact_at_quality),
    ("Pillow quality=Q", pillow_writes()),
    ("Pillow quality=Q optimize", pillow_writes(optimize=True)),
    ("Pillow quality=keep", pillow_keeps),
    ("ImageMagick", magick_writes if magick else None),
    ("libgd quality=Q", gd_writes),
]


# A camera's kind of tables, as the command's test writes them; ImageMagick
# estimates them as quality 92.
CAMERA_TABLES = ([min(255, round(2 + (i // 8 + i % 8) * 0.9)) for i in range(64)],
                 [min(255, round(3 + (i // 8 + i % 8) * 1.6)) for i in range(64)])


def jpeg_rows(picture):
    for quality, tables in ((75, None), (85, None), (95, None), (92, CAMERA_TABLES)):
        source = work / f"photo-q{quality}.jpg"
        how = dict(qtables=list(tables)) if tables else dict(quality=quality)
        picture.save(source, subsampling="4:2:0", **how)
        size = source.stat().st_size
        written = "with a camera's kind of tables (Q: 92, as ImageMagick estimates them)" if tables else \
            f"at quality {quality}"
        print(f"\nphoto {width}x{height}, written by Pillow {written}, chroma 4:2:0: {size:,} bytes")
        results = {}
        for name, write in JPEG_WRITERS:
            if write is None:
                continue
            out = work / "out.jpg"
            write(str(source), str(out), quality)
            results[name] = (out.stat().st_size, psnr(Image.open(source), Image.open(out)))
        reference = results.get("ImageMagick")
        print(f"| writer | bytes | x input | x ImageMagick | PSNR dB | dB - ImageMagick |")
        print("|---|---|---|---|---|---|")
        for name, (n, db) in results.items():
            against = f"{n / reference[0]:.3f} | {db - reference[1]:+.2f}" if reference else "- | -"
            print(f"| {name} | {n:,} | {n / size:.3f} | {against.split(' | ')[0]} | {db:.2f} | {against.split(' | ')[1]} |")


def png_rows():
    """The PNG rows (the benchmark photo, a title card, a screenshot): vantle
    default, compact and exact beside Pillow, ImageMagick and libgd, belong
    here once the compact PNG writer is measured against them."""


jpeg_rows(photo(width, height))
png_rows()
shutil.rmtree(work)

"""The PNG size table: each canvas the benchmark wrote (DIR) as vantle writes
it (default, compact, exact, and their times, from DIR/vantle.txt) beside the
peers on the same pixels: Pillow at its default and with optimize, ImageMagick
at its default, libgd at level 9 (DIR/gd_png, when it was built). Pillow gets
the image in the mode that holds its pixels (RGB when it is opaque), as a
program of its own would have it. Every peer's file is checked to decode to
the very pixels. The last columns: compact against the smallest peer, and
compact's time against exact's."""
import io
import os
import subprocess
import sys

from PIL import Image

CANVASES = {"J1 photo 1920x1080": "in.png", "J3 card 1280x720": "j3.png", "demo card 800x450": "card.png",
            "screenshot 1440x900": "screen.png"}
MAGICK = "/usr/bin/convert-im6.q16"


def vantle_rows(path):
    """(canvas, way) -> (bytes, ms) from the benchmark's --sizes table."""
    rows = {}
    with open(path) as f:
        for line in f:
            for canvas in CANVASES:
                if line.startswith(canvas):
                    way, size, ms = line[len(canvas):].rsplit(None, 2)
                    rows[canvas, way.strip()] = (int(size), float(ms) if ms != "-" else None)
    return rows


def same_pixels(data, want):
    got = Image.open(io.BytesIO(data)).convert("RGBA")
    return got.tobytes() == want.tobytes()


def peers(path, work):
    image = Image.open(path)
    image.load()
    rgba = image.convert("RGBA")
    opaque = rgba.getextrema()[3] == (255, 255)
    own = rgba.convert("RGB") if opaque else rgba
    sizes = {}
    for label, options in (("Pillow", {}), ("Pillow optimize", {"optimize": True})):
        out = io.BytesIO()
        own.save(out, "PNG", **options)
        sizes[label] = out.getvalue()
    if os.path.exists(MAGICK):
        sizes["ImageMagick"] = subprocess.run([MAGICK, path, "png:-"], check=True, capture_output=True).stdout
    gd = os.path.join(work, "gd_png")
    if os.path.exists(gd):
        out = os.path.join(work, "gd-" + os.path.basename(path))
        subprocess.run([gd, path, out], check=True)
        with open(out, "rb") as f:
            sizes["libgd 9"] = f.read()
    for label, data in sizes.items():
        if not same_pixels(data, rgba):
            sys.exit(f"{label} changed the pixels of {path}")
    return {label: len(data) for label, data in sizes.items()}


def main():
    work = sys.argv[1]
    ours = vantle_rows(os.path.join(work, "vantle.txt"))
    names = ["default", "compact", "exact", "Pillow", "Pillow optimize", "ImageMagick", "libgd 9"]
    print(f"{'canvas':22}" + "".join(f"{n:>16}" for n in names) + f"{'compact/peer':>14}{'ms compact':>12}{'ms exact':>10}")
    for canvas, file in CANVASES.items():
        theirs = peers(os.path.join(work, file), work)
        row = {"default": ours[canvas, "PNG default"][0], "compact": ours[canvas, "PNG compact"][0],
               "exact": ours[canvas, "PNG"][0], **theirs}
        smallest = min(theirs.values())
        print(f"{canvas:22}" + "".join(f"{row[n]:>16}" if n in row else f"{'-':>16}" for n in names) +
              f"{row['compact'] / smallest:>14.3f}{ours[canvas, 'PNG compact'][1]:>12.2f}{ours[canvas, 'PNG'][1]:>10.2f}")


main()

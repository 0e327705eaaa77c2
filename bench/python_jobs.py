"""J2 and J6 through the Python binding, beside the same work through the C
library's own calls (ctypes, no binding code) and through Pillow: a 1920x1080
JPEG (quality 92) read from a file, one text (J2) or three (J6) drawn, and a
JPEG written. Medians of interleaved runs, in ms.

    LD_LIBRARY_PATH=build PYTHONPATH=python python3 bench/python_jobs.py FONT.ttf [RUNS]
"""
import ctypes
import os
import statistics
import sys
import tempfile
import time

import numpy
from PIL import Image as PILImage, ImageDraw, ImageFont

import vantle
from vantle._lib import lib

TEXTS = [("Hello, World", 10, 10, 32), ("A second line of caption", 40, 500, 48), ("(c) 2026", 1700, 1040, 24)]


def make_photo(path):
    y, x = numpy.mgrid[0:1080, 0:1920]
    noise = numpy.random.default_rng(12345).integers(0, 24, (1080, 1920))
    rgba = numpy.stack([x * 200 // 1920 + noise, y * 200 // 1080 + noise, (x + y) * 100 // 3000 + 60 + noise,
                        numpy.full_like(x, 255)], axis=2).astype(numpy.uint8)
    vantle.Image.from_array(rgba).save(path)


def c_calls(src, out, texts):
    image = lib.vantle_image_load(src.encode())
    for text, x, y, size in texts:
        lib.vantle_image_draw_text(image, text.encode(), x, y, size, ctypes.c_float(1.0), 255, 255, 255, 0)
    lib.vantle_image_save(image, out.encode())
    lib.vantle_image_free(image)


def binding(src, out, texts):
    with vantle.Image.open(src) as image:
        for text, x, y, size in texts:
            image.draw_text(text, size=size, offset=(x, y))
        image.save(out)


def pillow(font_path):
    fonts = {}

    def run(src, out, texts):
        image = PILImage.open(src).convert("RGB")
        draw = ImageDraw.Draw(image)
        for text, x, y, size in texts:
            font = fonts.setdefault(size, ImageFont.truetype(font_path, size))
            draw.text((x, y), text, font=font, fill=(255, 255, 255))
        image.save(out, quality=92)
    return run


def main():
    font_path, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 15
    lib.vantle_image_load.restype = ctypes.c_void_p
    lib.vantle_image_save.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "in.jpg"), os.path.join(d, "out.jpg")
        make_photo(src)
        ways = {"C library": c_calls, "Python binding": binding, "Pillow %s" % PILImage.__version__: pillow(font_path)}
        for job, texts in (("J2 one text", TEXTS[:1]), ("J6 three texts", TEXTS)):
            times = {name: [] for name in ways}
            for _ in range(runs):
                for name, way in ways.items():
                    start = time.perf_counter()
                    way(src, out, texts)
                    times[name].append((time.perf_counter() - start) * 1000)
            c = statistics.median(times["C library"])
            for name, t in times.items():
                m = statistics.median(t)
                print("%-16s %-16s %8.2f ms %7.3fx of C" % (job, name, m, m / c))


if __name__ == "__main__":
    main()

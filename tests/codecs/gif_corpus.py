#!/usr/bin/env python3
"""Writes the GIFs the GIF codec's test reads: from Pillow and from
ImageMagick where it is installed, stills and animations, global and local
colour tables, transparency, interlacing, every disposal method and
rectangles smaller than the screen. Beside each NAME.gif, NAME.rgba holds its
frames composed (RGBA, one after the other) by Pillow; for files with frames
disposed of to the background, which Pillow paints with the background
colour where browsers clear them, by ImageMagick's -coalesce.

    gif_corpus.py OUT            the corpus
    gif_corpus.py --frames GIF RGBA
                                 Pillow's frames of one file"""
import os
import random
import shutil
import subprocess
import sys

from PIL import Image, ImageDraw, ImageSequence


def frames_of(path, out):
    with Image.open(path) as im, open(out, "wb") as f:
        for frame in ImageSequence.Iterator(im):
            f.write(frame.convert("RGBA").tobytes())


def coalesced_frames_of(path, out):
    with open(out, "wb") as f:
        f.write(subprocess.run(["/usr/bin/convert", path, "-coalesce", "-depth", "8", "rgba:-"],
                               stdout=subprocess.PIPE, check=True).stdout)


def cleared_to_background(path):
    with Image.open(path) as im:
        methods = []
        for frame in ImageSequence.Iterator(im):
            methods.append(frame.disposal_method)
        return 2 in methods


def photo(width, height, seed):
    r = Image.linear_gradient("L").resize((width, height))
    g = Image.radial_gradient("L").resize((width, height))
    b = Image.effect_noise((width, height), 30 + seed)
    return Image.merge("RGB", (r, g, b))


def pillow_files(out):
    rnd = random.Random(11)

    def save(name, first, rest=(), **options):
        first.save(os.path.join(out, f"pillow-{name}.gif"), save_all=bool(rest), append_images=list(rest), **options)

    for colours in (2, 16, 256):
        save(f"photo-{colours}", photo(37, 23, colours).quantize(colours))
    save("photo-interlaced", photo(40, 33, 1).quantize(64), interlace=True)
    save("photo-not-interlaced", photo(40, 33, 2).quantize(64), interlace=False)
    rgba = photo(30, 20, 3).convert("RGBA")
    ImageDraw.Draw(rgba).rectangle((4, 4, 14, 12), fill=(0, 0, 0, 0))
    save("transparent", rgba)
    # Frames of their own colours (local tables), moving shapes on noise.
    frames = []
    for i in range(5):
        im = photo(48, 32, i).quantize(32 + 40 * i)
        ImageDraw.Draw(im).ellipse((i * 6, 4, i * 6 + 12, 20), fill=i)
        frames.append(im)
    save("local-palettes", frames[0], frames[1:], duration=[0, 40, 100, 0, 70], loop=0)
    for disposal in (0, 1, 2, 3):
        shapes = []
        for i in range(4):
            im = Image.new("P", (24, 18), 0)
            im.putpalette([rnd.randint(0, 255) for _ in range(3 * 16)])
            ImageDraw.Draw(im).rectangle((i * 4, i * 3, i * 4 + 8, i * 3 + 6), fill=i + 2)
            shapes.append(im)
        save(f"disposal-{disposal}", shapes[0], shapes[1:], duration=50, loop=3, disposal=disposal,
             transparency=0, optimize=False)


def magick_files(out):
    convert = "/usr/bin/convert"
    if not os.path.exists(convert):
        print("ImageMagick is not installed: its files are left out", file=sys.stderr)
        return

    def run(name, *args):
        subprocess.run([convert, *args, os.path.join(out, f"magick-{name}.gif")], check=True)

    run("plasma-256", "-size", "41x27", "plasma:fractal", "-seed", "3", "-colors", "256")
    run("plasma-7", "-size", "41x27", "plasma:fractal", "-colors", "7")
    run("interlaced", "-size", "33x35", "gradient:red-blue", "-colors", "50", "-interlace", "GIF")
    run("transparent", "-size", "30x20", "gradient:yellow-green", "-colors", "30", "-fill", "none",
        "-draw", "color 3,3 reset", "-alpha", "on", "(", "+clone", "-alpha", "transparent", ")", "-delete", "1",
        "-region", "10x8+5+5", "-alpha", "transparent")
    frames = []
    for i in range(6):
        frames += ["(", "-size", "50x30", "xc:white", "-fill", "blue", "-draw", f"circle {8 + 6 * i},15 {14 + 6 * i},15",
                   "-fill", "red", "-draw", f"rectangle 2,2 {4 + i},{5 + i}", ")"]
    run("optimized", "-delay", "8", "-loop", "0", *frames, "-layers", "optimize")
    run("optimize-plus", "-delay", "0", *frames, "-layers", "optimizeplus")
    for dispose in ("None", "Background", "Previous"):
        # The first frame is kept: after it, Pillow and ImageMagick restore
        # "previous" to the first frame itself, browsers to the empty screen.
        layers = ["-dispose", "None", "(", "-size", "40x24", "xc:none", "-fill", "green", "-draw", "rectangle 0,0 39,23",
                  ")", "-dispose", dispose]
        for i in range(4):
            layers += ["(", "-size", "10x8", "xc:orange", "-fill", "purple", "-draw", f"point {i},{i}",
                       "-repage", f"40x24+{i * 9}+{i * 4}", ")"]
        run(f"dispose-{dispose.lower()}", "-delay", "5", *layers, "-loop", "2")
    run("local-tables", "-delay", "10", "(", "-size", "32x20", "plasma:red-yellow", "-colors", "40", ")",
        "(", "-size", "32x20", "plasma:blue-green", "-colors", "60", ")", "+map")


def main(out):
    shutil.rmtree(out, ignore_errors=True)  # no file of an earlier corpus stays
    os.makedirs(out)
    pillow_files(out)
    magick_files(out)
    for name in sorted(os.listdir(out)):
        if name.endswith(".gif"):
            path, frames = os.path.join(out, name), os.path.join(out, name[:-4] + ".rgba")
            if cleared_to_background(path) and os.path.exists("/usr/bin/convert"):
                coalesced_frames_of(path, frames)
            else:
                frames_of(path, frames)


if __name__ == "__main__":
    if sys.argv[1] == "--frames":
        frames_of(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1])

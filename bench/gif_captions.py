"""A 300-frame 640x360 GIF captioned on every frame by the vantle command,
by ImageMagick (-coalesce, -annotate, -layers optimize) and by a Pillow loop
over ImageSequence (ImageDraw, then quantize), each on one core in a process
of its own: its time, its peak resident size and its file's size beside the
input's.

    gif_captions.py VANTLE_COMMAND FONT.ttf [RUNS [DIR]]

The input is made here, the same bytes every time, and left in DIR (a
scratch folder by default): a photo-like landscape with one palette, over
which a ball bounces, a bar grows and a small screen flickers, at 40 and
60 ms a frame, looping for ever. Each tool draws the same caption, white with
a black outline of 2 pixels, 28 pixels high, centred 20 pixels above the
bottom. Times are the median of RUNS (3 by default; ImageMagick runs once,
being slow); a peak is the largest of the runs.
"""
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

CAPTION = "When the build is green on the first try"
WIDTH, HEIGHT, FRAMES = 640, 360, 300
CORE = os.environ.get("VANTLE_BENCH_CORE", "0")


def landscape(numpy, rng):
    """A sky, hills and grain: photo-like, so the palette is full."""
    y, x = numpy.mgrid[0:HEIGHT, 0:WIDTH].astype(numpy.float64)
    sky = numpy.stack([90 + y * 0.25, 140 + y * 0.2, 235 - y * 0.15], axis=2)
    ground = numpy.zeros_like(sky)
    for k, (r, g, b) in enumerate([(90, 120, 60), (70, 105, 50), (50, 85, 40)]):
        ridge = HEIGHT * (0.45 + 0.15 * k) + 18 * (k + 1) * numpy.sin(x / (70 + 25 * k) + k)
        under = y >= ridge
        ground[under] = numpy.stack([r + 20 * numpy.sin(x[under] / 9), g + 15 * numpy.cos(y[under] / 7),
                                     numpy.full(under.sum(), b)], axis=1)
    picture = numpy.where(ground.any(axis=2, keepdims=True), ground, sky)
    picture += rng.normal(0, 6, picture.shape)
    return numpy.clip(picture, 0, 255).astype(numpy.uint8)


def make_gif(path):
    """The input, deterministic: numpy's seeded generator and Pillow's own
    quantiser, which involve no randomness."""
    import numpy
    from PIL import Image, ImageDraw

    rng = numpy.random.default_rng(2027)
    background = Image.fromarray(landscape(numpy, rng)).quantize(240, method=Image.Quantize.MEDIANCUT, dither=0)
    palette = background.getpalette()[:240 * 3]
    sprites = [(250, 200, 40), (230, 60, 50), (255, 255, 255), (20, 20, 30), (60, 200, 230), (200, 80, 220)]
    for colour in sprites:
        palette += list(colour)
    palette += [0, 0, 0] * (256 - len(palette) // 3)
    background.putpalette(palette)
    first = 240
    flicker = rng.integers(first, first + len(sprites), size=(FRAMES, 45, 80), dtype=numpy.uint8)

    def frame(k):
        image = background.copy()
        draw = ImageDraw.Draw(image)
        t = k / FRAMES
        bx = int(40 + (WIDTH - 120) * abs((2 * t * 3) % 2 - 1))
        by = int(60 + 140 * abs((t * 7) % 2 - 1))
        draw.ellipse((bx, by, bx + 48, by + 48), fill=first, outline=first + 3)
        draw.rectangle((20, 20, 20 + int(200 * ((k % 75) / 75)), 34), fill=first + 1)
        screen = Image.fromarray(numpy.kron(flicker[k], numpy.ones((2, 2), numpy.uint8)), "P")
        image.paste(screen, (WIDTH - 180, 40))
        return image

    frames = (frame(k) for k in range(FRAMES))
    head = next(frames)
    head.save(path, save_all=True, append_images=frames, duration=[40 if k % 2 == 0 else 60 for k in range(FRAMES)],
              loop=0, optimize=False)


def pillow_caption(source, output, font_path):
    """The Pillow loop a user writes: every frame made RGB, drawn on,
    quantised back to a palette, and all of them saved at the end."""
    from PIL import Image, ImageDraw, ImageFont, ImageSequence

    font = ImageFont.truetype(font_path, 28)
    frames, durations = [], []
    with Image.open(source) as animation:
        loop = animation.info.get("loop", 0)
        for frame in ImageSequence.Iterator(animation):
            durations.append(frame.info.get("duration", 40))
            rgb = frame.convert("RGB")
            draw = ImageDraw.Draw(rgb)
            draw.text((WIDTH // 2, HEIGHT - 20), CAPTION, font=font, fill="white", anchor="md", stroke_width=2,
                      stroke_fill="black")
            frames.append(rgb.quantize(256))
    frames[0].save(output, save_all=True, append_images=frames[1:], duration=durations, loop=loop)


def timed(command, output):
    """Runs a command on one core: seconds, peak resident MiB and the
    output's size."""
    result = subprocess.run(["taskset", "-c", CORE, "/usr/bin/time", "-f", "%e %M"] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode:
        raise SystemExit("failed: %s\n%s" % (" ".join(command), result.stderr))
    seconds, kib = result.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib) / 1024, os.path.getsize(output)


def frame_count(path):
    from PIL import Image

    with Image.open(path) as image:
        return image.n_frames


def main():
    if sys.argv[1] == "--make":
        make_gif(sys.argv[2])
        return
    if sys.argv[1] == "--pillow":
        pillow_caption(*sys.argv[2:5])
        return
    vantle, font = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = Path(sys.argv[4]) if len(sys.argv) > 4 else Path(tempfile.mkdtemp())
    work.mkdir(parents=True, exist_ok=True)
    source = work / "animation.gif"
    if not source.exists():
        make_gif(str(source))
    magick = next(p for p in ("/usr/bin/convert-im6.q16", "/usr/bin/convert") if Path(p).exists())
    tools = {
        "vantle": ([vantle, "draw", str(source), str(work / "vantle.gif"), "--text", CAPTION, "--size", "28",
                    "--gravity", "bottom", "--offset", "0,20", "--outline", "2"], work / "vantle.gif", runs),
        "Pillow": ([sys.executable, __file__, "--pillow", str(source), str(work / "pillow.gif"), font],
                   work / "pillow.gif", runs),
        "ImageMagick": ([magick, str(source), "-coalesce", "-font", font, "-pointsize", "28", "-gravity", "south",
                         "-stroke", "black", "-strokewidth", "4", "-fill", "white", "-annotate", "+0+20", CAPTION,
                         "-stroke", "none", "-annotate", "+0+20", CAPTION, "-layers", "optimize",
                         str(work / "magick.gif")], work / "magick.gif", 1),
    }
    size = source.stat().st_size
    print("input: %s, %d frames of %dx%d, %d bytes" % (source, frame_count(str(source)), WIDTH, HEIGHT, size))
    print("%-12s %9s %10s %12s %8s %7s" % ("tool", "seconds", "peak MiB", "bytes", "x input", "frames"))
    seconds = {}
    for name, (command, output, times) in tools.items():
        measured = [timed(command, str(output)) for _ in range(times)]
        seconds[name] = statistics.median(m[0] for m in measured)
        print("%-12s %9.2f %10.1f %12d %8.3f %7d" % (name, seconds[name], max(m[1] for m in measured),
                                                      measured[-1][2], measured[-1][2] / size,
                                                      frame_count(str(output))))
    print("vantle's time: %.4f of ImageMagick's (goal at most 0.05), %.3f of Pillow's (goal at most 0.333)"
          % (seconds["vantle"] / seconds["ImageMagick"], seconds["vantle"] / seconds["Pillow"]))


if __name__ == "__main__":
    main()

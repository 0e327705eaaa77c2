"""Captioning on a real Dask cluster of four worker processes: every output
is the serial call's, byte for byte, and the broken input fails alone."""

import asyncio
import contextlib
import os
import threading

import numpy
import pytest

import vantle
import vantle.dask

distributed = pytest.importorskip("distributed")
tornado_ioloop = pytest.importorskip("tornado.ioloop")

TEXTS = [
    {"text": "A caption on every photo", "size": 18, "gravity": "bottom", "offset": (0, 6), "outline": 1,
     "box": ("black", 4, 0.5), "wrap": 150},
    {"text": "(c) 2026", "size": 10, "opacity": 0.4, "angle": 30, "tile": (12, 12)},
]


def inputs(tmp_path):
    items = []
    for i in range(200):
        rgba = numpy.random.default_rng(i).integers(0, 256, (48 + i % 7, 160, 4), dtype=numpy.uint8)
        rgba[..., 3] = 255
        image = vantle.Image.from_array(rgba)
        if i % 2:
            path = str(tmp_path / ("photo%03d.%s" % (i, "png" if i % 4 == 1 else "jpg")))
            image.save(path)
            items.append(path)
        else:
            items.append({"key": "mem%03d" % i, "bytes": image.encode("jpeg" if i % 4 else "png")})
    items[100] = {"key": "broken", "bytes": b"\x89PNG\r\n\x1a\n this is not a whole PNG"}
    return items


async def current_loop():
    return tornado_ioloop.IOLoop.current()


@contextlib.contextmanager
def running_loop():
    """An event loop already running in a thread of its own, for the cluster
    and its client. Left to make their own, they make it before it runs, and
    making a loop current before it runs is deprecated."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        yield asyncio.run_coroutine_threadsafe(current_loop(), loop).result()
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()


def test_a_batch_on_four_worker_processes_equals_the_serial_calls(tmp_path):
    items = inputs(tmp_path)
    serial = [vantle.dask.caption_one(item, TEXTS, format="jpeg") for item in items]
    environment = {"LD_LIBRARY_PATH": os.environ.get("LD_LIBRARY_PATH", ""),
                   "PYTHONPATH": os.environ.get("PYTHONPATH", "")}
    with running_loop() as loop, \
            distributed.LocalCluster(n_workers=4, threads_per_worker=2, processes=True, dashboard_address=None,
                                     env=environment, loop=loop) as cluster, distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 4
        on_cluster = vantle.dask.caption(items, TEXTS, format="jpeg", client=client)
        with_bag = vantle.dask.caption(items[:20], TEXTS, format="jpeg")
    assert [r["key"] for r in on_cluster] == [r["key"] for r in serial]
    assert on_cluster == serial
    assert with_bag == serial[:20]
    failed = [r for r in on_cluster if "error" in r]
    assert [r["key"] for r in failed] == ["broken"]
    assert "cannot decode image" in failed[0]["error"]
    assert all(r["output"][:2] == b"\xff\xd8" for r in on_cluster if "output" in r)


def test_photos_are_captioned_upright_unless_orient_false(tmp_path):
    from PIL import Image as PILImage

    exif = PILImage.Exif()
    exif[0x0112] = 6  # stored sideways, to be turned clockwise
    path = str(tmp_path / "sideways.jpg")
    PILImage.new("RGB", (60, 40), (20, 90, 160)).save(path, exif=exif.tobytes())
    items = [path, {"key": "bytes", "bytes": open(path, "rb").read()}]
    upright = vantle.dask.caption(items, [{"text": "up"}], format="png")
    stored = vantle.dask.caption(items, [{"text": "up"}], format="png", orient=False)
    assert [vantle.Image.open(r["output"]).size for r in upright] == [(40, 60)] * 2
    assert [vantle.Image.open(r["output"]).size for r in stored] == [(60, 40)] * 2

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


def small_inputs(tmp_path, n=12):
    items = []
    for i in range(n):
        rgba = numpy.random.default_rng(i).integers(0, 256, (40, 64, 4), dtype=numpy.uint8)
        rgba[..., 3] = 255
        image = vantle.Image.from_array(rgba)
        if i % 3:
            path = str(tmp_path / "in" / ("p%02d.%s" % (i, "png" if i % 2 else "jpg")))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            image.save(path)
            items.append(path)
        else:
            items.append({"key": "mem/m%02d.png" % i, "bytes": image.encode("png")})
    return items


def expected_bytes(item, path):
    return vantle.dask.caption_one(item, TEXTS, format="png" if path.endswith(".png") else "jpeg")["output"]


@pytest.mark.parametrize("output", ["folder", "{dir}/{stem}-captioned.{ext}"])
def test_results_are_written_where_the_tasks_run_and_only_their_paths_come_back(tmp_path, output):
    items = small_inputs(tmp_path)
    target = str(tmp_path / "out") if output == "folder" else str(tmp_path / "out" / output)
    results = vantle.dask.caption(items, TEXTS, output=target)
    assert [set(r) for r in results] == [{"key", "path"}] * len(items)
    assert [r["key"] for r in results] == [vantle.dask._key(item) for item in items]
    for item, result in zip(items, results):
        planned = vantle.dask._output_name(target, vantle.dask._key(item), None)
        assert result["path"] == planned and open(planned, "rb").read() == expected_bytes(item, planned)
    as_png = vantle.dask.caption(items[:3], TEXTS, output=str(tmp_path / "png"), format="png")
    assert all(r["path"].endswith(".png") and open(r["path"], "rb").read(4) == b"\x89PNG" for r in as_png)


def test_outputs_the_command_would_refuse_are_refused_before_any_work(tmp_path):
    folder = tmp_path / "never"
    cases = [
        (["a/x.png", "b/x.png"], str(folder), "would be written twice"),
        ([{"key": "x.tiff", "bytes": b""}], str(folder), "cannot tell what to write"),
        ([{"bytes": b""}], str(folder), "needs a path or a \"key\""),
        ([str(tmp_path / "same.png")], str(tmp_path / "{name}"), "is an input of this run"),
    ]
    for items, output, text in cases:
        with pytest.raises(ValueError, match=text):
            vantle.dask.caption(items, TEXTS, output=output)
    assert not folder.exists()


class Exploding:
    """Bytes from somewhere that fails as no image file does."""

    def read(self):
        raise RuntimeError("the store went away")


def test_any_exception_in_one_item_fails_that_item_alone(tmp_path):
    items = small_inputs(tmp_path, 3) + [42, {"key": "no bytes"}, {"key": "gone", "bytes": Exploding()}]
    results = vantle.dask.caption(items, [{"text": "x"}])
    assert ["output" in r for r in results] == [True, True, True, False, False, False]
    assert results[5] == {"key": "gone", "error": "the store went away"}
    turned = vantle.dask.caption(items[:2], [{"text": "x", "angle": 10 ** 400}])
    assert [set(r) for r in turned] == [{"key", "error"}] * 2 and "angle" in turned[0]["error"]


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_on_a_cluster_started_as_its_users_start_one(tmp_path):
    """A `dask scheduler` and two `dask worker` processes on the loopback,
    each bounded in time and ended however the test ends."""
    import shutil
    import subprocess

    dask_command = shutil.which("dask")
    if not dask_command:
        pytest.skip("the dask command is not installed")
    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    env = dict(os.environ)
    logs = open(tmp_path / "cluster.log", "wb")
    processes = [subprocess.Popen(["timeout", "120", dask_command, "scheduler", "--host", "127.0.0.1", "--port",
                                   str(port), "--no-dashboard"], env=env, stdout=logs, stderr=logs)]
    try:
        for _ in range(2):
            processes.append(subprocess.Popen(["timeout", "120", dask_command, "worker", address, "--host",
                                               "127.0.0.1", "--nthreads", "2", "--no-dashboard"],
                                              env=env, cwd=tmp_path, stdout=logs, stderr=logs))
        with running_loop() as loop, distributed.Client(address, timeout=60, loop=loop) as client:
            client.wait_for_workers(2, timeout=60)
            assert len(client.scheduler_info()["workers"]) == 2
            items = small_inputs(tmp_path)
            results = vantle.dask.caption(items, TEXTS, output=str(tmp_path / "out"), client=client)
            in_memory = vantle.dask.caption(items[:4], TEXTS, format="png", client=client)
        assert [r["key"] for r in results] == [vantle.dask._key(item) for item in items]
        for item, result in zip(items, results):
            assert open(result["path"], "rb").read() == expected_bytes(item, result["path"])
        assert in_memory == [vantle.dask.caption_one(item, TEXTS, format="png") for item in items[:4]]
    finally:
        for p in processes:
            p.terminate()
        for p in processes:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        logs.close()

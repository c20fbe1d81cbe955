"""import vantoril: the same records as vantoril-balance --json, for files and arrays."""

import _thread
import json
import os
import pickle
import pydoc
import re
import resource
import shutil
import struct
import sys
import subprocess
import sys
import threading
import traceback
import zlib
from pathlib import Path

import numpy as np
import pytest

import vantoril

TOOL = os.environ["VANTORIL_BALANCE_TOOL"]
DATA = Path(os.environ["VANTORIL_DATA"])
SUITES = [Path(os.environ.get(k, "")) for k in ("VANTORIL_BMPSUITE", "VANTORIL_PNGSUITE")]


def tool_records(paths, *args):
    """The tool's --json records of paths (bytes or str), in order."""
    listing = b"".join(os.fsencode(p) + b"\0" for p in paths)
    out = subprocess.run(
        [TOOL, "--json", "-0", "--files-from", "-", *args],
        input=listing,
        capture_output=True,
        check=False,
    ).stdout
    return [json.loads(line) for line in out.splitlines()]


def bmp24(path, rgb):
    """Writes an H x W x 3 uint8 array as a 24-bit bitmap, bottom row first."""
    h, w, _ = rgb.shape
    stride = (3 * w + 3) & ~3
    rows = np.zeros((h, stride), np.uint8)
    rows[:, : 3 * w] = rgb[::-1, :, ::-1].reshape(h, 3 * w)
    head = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + rows.size, 0, 0, 54, 40, w, h, 1, 24,
                       0, rows.size, 2835, 2835, 0, 0)
    Path(path).write_bytes(head + rows.tobytes())


def png(path, pixels, colour_type):
    """Writes a uint8 or uint16 array as a PNG of the given colour type (0, 2, 4 or 6)."""
    h, w = pixels.shape[:2]
    depth = 16 if pixels.dtype == np.uint16 else 8
    raw = pixels.astype(">u2" if depth == 16 else np.uint8).reshape(h, -1).view(np.uint8)
    data = b"".join(b"\0" + raw[y].tobytes() for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                           chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b""))


def noise(h, w, channels=3, seed=1):
    shape = (h, w) if channels == 1 else (h, w, channels)
    return np.random.RandomState(seed).randint(0, 256, shape).astype(np.uint8)


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """Pictures of every format read, good and bad, with the tool's records of them."""
    tmp = tmp_path_factory.mktemp("pictures")
    bmp24(tmp / "made.bmp", noise(21, 34))
    bmp24(tmp / "white.bmp", np.full((5, 7, 3), 255, np.uint8))
    (tmp / "cut.bmp").write_bytes((tmp / "made.bmp").read_bytes()[:700])
    (tmp / "text.bmp").write_text("not a picture")
    # A header claiming 3000000 x 2000000 pixels, and no pixels.
    (tmp / "claims.bmp").write_bytes(struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54, 0, 0, 54, 40,
                                                 3000000, 2000000, 1, 24, 0, 0, 0, 0, 0, 0))
    odd = os.fsencode(tmp) + b"/\xff\xfe name.bmp"
    bmp24(os.fsdecode(odd), noise(4, 4))
    paths = sorted(DATA.iterdir()) + [tmp / n for n in ("made.bmp", "white.bmp", "cut.bmp",
                                                          "text.bmp", "claims.bmp",
                                                          "missing.bmp")]
    paths += [tmp, odd]
    for suite in SUITES:
        if suite.name and suite.is_dir():
            paths += sorted(p for p in suite.rglob("*") if p.suffix in (".bmp", ".png"))
    return paths, tool_records(paths)


def test_records_equal_the_tools_json(pictures):
    paths, records = pictures
    assert len(records) == len(paths)
    assert list(vantoril.measure_many(paths)) == records
    for path, want in zip(paths, records):
        assert want["file"] == os.fsdecode(path)
        if want["status"] == "error":
            with pytest.raises(vantoril.PictureError) as e:
                vantoril.measure(path)
            assert (e.value.reason, e.value.message, e.value.file) == (
                want["reason"], want["message"], want["file"])
        else:
            assert vantoril.measure(path) == want
        # The same keys in the same order.
        assert list(next(vantoril.measure_many([path]))) == list(want)


def test_an_array_of_the_same_pixels_has_the_same_figures(pictures):
    paths, records = pictures
    measured = [(p, r) for p, r in zip(paths, records) if r["status"] != "error"]
    assert len(measured) >= 7
    for path, want in measured:
        assert vantoril.measure(vantoril.read(path)) == dict(want, file=None, format=None), path
    for path, want in zip(paths, records):
        if want["status"] == "error":
            with pytest.raises(vantoril.PictureError) as e:
                vantoril.read(path)
            assert e.value.reason == want["reason"], path


def test_paths_of_every_kind_name_the_same_file(tmp_path):
    bmp24(tmp_path / "a.bmp", noise(3, 3))
    want = vantoril.measure(tmp_path / "a.bmp")
    for p in (str(tmp_path / "a.bmp"), os.fsencode(tmp_path / "a.bmp")):
        assert vantoril.measure(p) == want
    with pytest.raises(ValueError):
        vantoril.measure(str(tmp_path / "a.bmp") + "\0.png")


BASE = noise(37, 53)
GREY = noise(29, 31, channels=1)


def contiguous_reversed(a):
    """The same pixels as a view with negative row stride."""
    return np.ascontiguousarray(a[::-1])[::-1]


def padded(a):
    """The same pixels as a view into a larger array."""
    big = np.zeros((a.shape[0] * 2, a.shape[1] * 3) + a.shape[2:], a.dtype)
    big[::2, ::3] = a
    return big[::2, ::3]


@pytest.mark.parametrize(
    "name, array",
    [
        ("bgr view", BASE[..., ::-1]),
        ("fortran order", np.asfortranarray(BASE)),
        ("rows last first", contiguous_reversed(BASE)),
        ("columns last first", np.ascontiguousarray(BASE[:, ::-1])[:, ::-1]),
        ("strided view", padded(BASE)),
        ("transposed twice", BASE.transpose(1, 0, 2).copy().transpose(1, 0, 2)),
        ("uint16", BASE.astype(np.uint16) * 257),
        ("uint16 big-endian", (BASE.astype(np.uint16) * 257).astype(">u2")),
        ("uint16 unaligned", np.frombuffer(b"\0" + (BASE.astype("<u2") * 257).tobytes(), "<u2",
                                           offset=1).reshape(BASE.shape)),
        ("rgba opaque", np.dstack([BASE, np.full(BASE.shape[:2], 255, np.uint8)])),
        ("rgba16 opaque", np.dstack([BASE, np.zeros(BASE.shape[:2], np.uint8)]).astype(np.uint16)
         * 257 | np.array([0, 0, 0, 65535], np.uint16)),
    ],
)
def test_layouts_of_the_same_pixels_measure_alike(name, array):
    assert vantoril.measure(array) == vantoril.measure(BASE), name


@pytest.mark.parametrize(
    "name, array",
    [
        ("grey", GREY),
        ("grey strided", padded(GREY)),
        ("grey rows last first", contiguous_reversed(GREY)),
        ("grey uint16", GREY.astype(np.uint16) * 257),
    ],
)
def test_grey_is_its_value_on_each_channel(name, array):
    assert vantoril.measure(array) == vantoril.measure(np.repeat(GREY[..., None], 3, axis=2)), name


def test_rules_for_16_bits_and_alpha_are_the_decoders(tmp_path):
    rng = np.random.RandomState(7)
    rgba16 = rng.randint(0, 65536, (23, 19, 4)).astype(np.uint16)
    rgba8 = noise(23, 19, channels=4, seed=3)
    # The rules written out in numpy.
    scaled = ((rgba16.astype(np.uint64) * 255 + 32767) // 65535).astype(np.uint64)
    alpha = scaled[..., 3:]
    over = ((alpha * scaled[..., :3] + (255 - alpha) * 255 + 127) // 255).astype(np.uint8)
    assert vantoril.measure(rgba16) == vantoril.measure(over)
    cases = [(rgba16, 6), (rgba16[..., :3], 2), (rgba16[..., 0], 0), (rgba8, 6), (rgba8[..., 0], 0)]
    for k, (array, colour_type) in enumerate(cases):
        png(tmp_path / f"{k}.png", array, colour_type)
        want = dict(vantoril.measure(tmp_path / f"{k}.png"), file=None, format=None)
        assert vantoril.measure(array) == want, (array.dtype, array.shape)


def test_undefined_and_empty_arrays():
    for array in (np.zeros((4, 4, 3), np.uint8), np.full((4, 4), 255, np.uint8),
                  np.zeros((3, 3, 4), np.uint8)):
        r = vantoril.measure(array)
        assert (r["status"], r["x_balance"], r["file"]) == ("undefined", None, None), array.shape
    # No pixels at all is a picture's size that cannot be measured, as a file of none is.
    for array in (np.zeros((0, 5, 3), np.uint8), np.zeros((5, 0), np.uint8)):
        with pytest.raises(vantoril.PictureError) as e:
            vantoril.measure(array)
        assert (e.value.reason, e.value.file) == ("bad_size", None), array.shape
        assert "no pixels" in e.value.message


@pytest.mark.parametrize(
    "source, error, words",
    [
        (np.zeros((4, 4, 3), np.float64), TypeError, "float64"),
        (np.zeros((4, 4, 3), np.int8), TypeError, "int8"),
        (np.zeros((4, 4, 3), np.uint32), TypeError, "uint32"),
        (np.zeros((4, 4, 3), bool), TypeError, "bool"),
        (np.zeros(12, np.uint8), ValueError, "(12,)"),
        (np.zeros((4, 4, 2), np.uint8), ValueError, "(4, 4, 2)"),
        (np.zeros((4, 4, 1), np.uint8), ValueError, "(4, 4, 1)"),
        (np.zeros((2, 4, 4, 3), np.uint8), ValueError, "(2, 4, 4, 3)"),
        (42, TypeError, "int"),
        (None, TypeError, "NoneType"),
    ],
)
def test_what_is_not_a_picture_is_refused_by_name(source, error, words):
    for call in (vantoril.measure, vantoril.result_picture, vantoril.read):
        with pytest.raises(error) as e:
            call(source)
        assert words in str(e.value)


def steady(records):
    """The records without what depends on the process: the memory it may use, in the words
    for a picture too large for it."""
    return [dict(r, message=re.sub(r"may use \d+ MB", "may use N MB", r["message"] or "") or None)
            for r in records]


def test_measures_and_crop_are_the_tools(pictures):
    paths, _ = pictures
    for args, kwargs in [(("--measures", "all"), {"measures": "all"}),
                         (("--measures", "dcm,symmetry"), {"measures": ["dcm", "symmetry"]}),
                         (("--crop", "3,2,50%,60%"), {"crop": (3, 2, "50%", "60%")}),
                         (("--measures", "axes,homogeneity", "--crop", "0,0,12,11"),
                          {"measures": "axes,homogeneity", "crop": "0,0,12,11"})]:
        want = steady(tool_records(paths, *args))
        assert steady(vantoril.measure_many(paths, **kwargs)) == want, args
        for path, record in zip(paths, want):
            if record["status"] != "error":
                assert vantoril.measure(path, **kwargs) == record, (path, args)
                assert (vantoril.measure(vantoril.read(path), **kwargs)
                        == dict(record, file=None, format=None))


def wide_run_length(path):
    """A run-length bitmap of (2^31 - 1) x 1 in 72 bytes: three runs of 255 black pixels from
    the first column, the rest white."""
    data = bytes([255, 1] * 3 + [0, 0, 0, 1])
    head = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 62 + len(data), 0, 0, 62, 40, 2**31 - 1, 1, 1,
                       8, 1, len(data), 0, 0, 2, 0)
    Path(path).write_bytes(head + bytes([255, 255, 255, 0, 0, 0, 0, 0]) + data)


UNDER_LIMIT = """
import json, resource, sys
import vantoril
path, measures = sys.argv[1:]
one = vantoril.measure(path, measures=measures)
many = list(vantoril.measure_many([path], measures=measures, memory=100 << 20))
print(json.dumps([one, many, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer needs more address space than this")
@pytest.mark.parametrize("measures", ["dcm", "all"])
def test_field_measures_take_a_run_length_row_as_its_runs(tmp_path, measures):
    path = tmp_path / "wide.bmp"
    wide_run_length(path)

    def limited():
        # A row of the picture's width would be 2 GiB in grey alone, 6 GiB in colours.
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        soft = 1 << 30 if hard == resource.RLIM_INFINITY else min(1 << 30, hard)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    run = subprocess.run([sys.executable, "-c", UNDER_LIMIT, path, measures], preexec_fn=limited,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1"), capture_output=True,
                         text=True, check=False, timeout=60)
    assert run.returncode == 0, run.stderr
    one, many, peak_kb = json.loads(run.stdout)
    assert one["status"] == "measured" and one["dcm"] is not None
    assert many == [one]
    tool = subprocess.run([TOOL, "--json", "--measures", measures, path], preexec_fn=limited,
                          capture_output=True, check=False, timeout=60)
    assert [json.loads(line) for line in tool.stdout.splitlines()] == [one]
    assert peak_kb < 200 * 1024


def test_a_crop_of_an_array_is_its_slice():
    for x, y, w, h in [(0, 0, 53, 37), (5, 7, 20, 9), (52, 36, 1, 1)]:
        want = vantoril.measure(BASE[y:y + h, x:x + w], measures="all")
        assert vantoril.measure(BASE, measures="all", crop=(x, y, w, h)) == want
    with pytest.raises(vantoril.PictureError) as e:
        vantoril.measure(BASE, crop=(50, 0, 10, 10))
    assert e.value.reason == "bad_size" and e.value.file is None


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"measures": "colour"}, ValueError),
        ({"measures": ""}, ValueError),
        ({"measures": 3}, TypeError),
        ({"measures": [1]}, TypeError),
        ({"crop": "1,2,3"}, ValueError),
        ({"crop": (0, 0, 0, 5)}, ValueError),
        ({"crop": (0, 0, -1, 5)}, ValueError),
        ({"crop": (0, 0, 1.5, 5)}, ValueError),
        ({"crop": 4}, TypeError),
    ],
)
def test_bad_measures_and_crops_are_refused(kwargs, error):
    with pytest.raises(error):
        vantoril.measure(BASE, **kwargs)
    with pytest.raises(error):
        vantoril.measure_many([], **kwargs)


def test_a_bad_file_in_a_batch_is_its_record(tmp_path):
    paths = []
    for k in range(9):
        bmp24(tmp_path / f"{k}.bmp", noise(8 + k, 5, seed=k))
        paths.append(tmp_path / f"{k}.bmp")
    (tmp_path / "4.bmp").write_bytes(b"BM" + bytes(30))
    want = tool_records(paths)
    assert want[4]["status"] == "error" and want[3]["status"] == "measured"
    for kwargs in ({}, {"threads": 1}, {"threads": 3, "memory": "1K"}, {"memory": 10**12}):
        assert list(vantoril.measure_many(iter(paths), **kwargs)) == want, kwargs


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"paths": "a.bmp"}, TypeError),
        ({"paths": [1]}, TypeError),
        ({"paths": [], "threads": 0}, ValueError),
        ({"paths": [], "threads": 2.0}, TypeError),
        ({"paths": [], "threads": True}, TypeError),
        ({"paths": [], "memory": "lots"}, ValueError),
        ({"paths": [], "memory": -1}, ValueError),
        ({"paths": [], "memory": 1.5}, TypeError),
    ],
)
def test_bad_batch_arguments(kwargs, error):
    with pytest.raises(error):
        vantoril.measure_many(**kwargs)


def test_a_batch_left_early_stops(tmp_path):
    bmp24(tmp_path / "a.bmp", noise(50, 50))
    batch = vantoril.measure_many([tmp_path / "a.bmp"] * 200, threads=2)
    assert next(batch)["status"] == "measured"
    batch.close()
    assert list(batch) == []
    with vantoril.measure_many([tmp_path / "a.bmp"] * 50) as batch:
        assert next(batch)["status"] == "measured"


def test_threads_measure_at_once(tmp_path):
    big = noise(1200, 1100, seed=5)
    bmp24(tmp_path / "big.bmp", big)
    want_array = vantoril.measure(big)
    want_file = vantoril.measure(tmp_path / "big.bmp")
    got = []

    def work(k):
        for _ in range(3):
            got.append(vantoril.measure(big if k % 2 else tmp_path / "big.bmp") ==
                       (want_array if k % 2 else want_file))
            got.append(list(vantoril.measure_many([tmp_path / "big.bmp"] * 3, threads=2)) ==
                       [want_file] * 3)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [True] * 48


def read_bmp24(path):
    data = Path(path).read_bytes()
    w, h = struct.unpack_from("<ii", data, 18)
    stride = (3 * w + 3) & ~3
    rows = np.frombuffer(data, np.uint8, stride * h, 54).reshape(h, stride)
    return rows[::-1, : 3 * w].reshape(h, w, 3)[..., ::-1]


def test_result_picture_is_what_the_tool_writes(tmp_path, pictures):
    paths, records = pictures
    for path, want in zip(paths, records):
        if want["status"] == "error":
            with pytest.raises(vantoril.PictureError):
                vantoril.result_picture(path)
            continue
        subprocess.run([TOOL, "-o", tmp_path / "out.bmp", path], capture_output=True, check=True)
        written = read_bmp24(tmp_path / "out.bmp")
        got = vantoril.result_picture(path)
        assert got.dtype == np.uint8 and np.array_equal(got, written), path
        assert np.array_equal(vantoril.result_picture(vantoril.read(path)), written), path
    red = vantoril.result_picture(np.full((41, 41), 200, np.uint8) - np.eye(41, dtype=np.uint8))
    assert tuple(red[20, 20]) == (255, 0, 0) and tuple(red[0, 0]) == (199, 199, 199)


@pytest.fixture(scope="module")
def slow_picture(tmp_path_factory):
    """A progressive JPEG of noise: a fifth of a second to decode."""
    if not shutil.which("cjpeg"):
        pytest.skip("cjpeg (libjpeg-turbo-progs) makes the slow picture")
    tmp = tmp_path_factory.mktemp("slow")
    (tmp / "noise.ppm").write_bytes(b"P6 3000 3000 255\n" + noise(3000, 3000).tobytes())
    with open(tmp / "noise.jpg", "wb") as out:
        subprocess.run(["cjpeg", "-progressive", tmp / "noise.ppm"], stdout=out, check=True)
    return tmp / "noise.jpg"


def interrupted_soon():
    """Ctrl+C, as the main thread gets it, in a twentieth of a second."""
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    return timer


def test_ctrl_c_stops_a_picture_being_measured(slow_picture):
    interrupted_soon()
    with pytest.raises(KeyboardInterrupt) as e:
        vantoril.measure(slow_picture)
    # Raised inside the call, not after it returned.
    assert "_vantoril.measure(" in traceback.extract_tb(e.tb)[-1].line


def test_ctrl_c_stops_a_batch(slow_picture):
    batch = vantoril.measure_many([slow_picture] * 50, threads=1)
    interrupted_soon()
    with pytest.raises(KeyboardInterrupt):
        next(batch)
    assert list(batch) == []


def test_errors_and_help():
    e = vantoril.PictureError("the file is incomplete", "truncated", "a.bmp")
    back = pickle.loads(pickle.dumps(e))
    assert (back.message, back.reason, back.file, str(back)) == (
        "the file is incomplete", "truncated", "a.bmp", "a.bmp: the file is incomplete")
    assert issubclass(vantoril.PictureError, Exception)
    text = pydoc.render_doc(vantoril, renderer=pydoc.plaintext)
    assert "VERSION" in text and "measure_many(paths, *, measures=None" in text
    for name in vantoril.__all__:
        assert name in text or name == "__version__"
        assert name == "__version__" or getattr(vantoril, name).__doc__
    assert vantoril.__version__.count(".") == 2


# The first bytes of a HEIC, for files the decoding helper built for the tests acts on.
HEIF_START = b"\0\0\0\x18ftypheic\0\0\0\0mif1heic"


def dying_package(tmp_path):
    """A copy of the package whose decoding helper ends itself on marked files."""
    package = tmp_path / "site" / "vantoril"
    shutil.copytree(Path(vantoril.__file__).parent, package)
    shutil.copy(os.environ["VANTORIL_TEST_HELPER"], package / "vantoril-decode")
    return tmp_path / "site"


def run_in(site, script, *args):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)],
                          env={**os.environ, "PYTHONPATH": str(site)}, capture_output=True,
                          text=True, timeout=120)


def test_a_library_that_ends_its_process_is_one_pictures_error(tmp_path):
    site = dying_package(tmp_path)
    dying = tmp_path / "dying.heic"
    dying.write_bytes(HEIF_START + b"VANTORIL-TEST-ABORT-OPEN")
    bmp24(tmp_path / "good.bmp", noise(6, 7))
    script = """if True:
        import json, sys, vantoril
        assert vantoril.__file__.startswith(sys.path[1]), vantoril.__file__
        try:
            vantoril.measure(sys.argv[1])
        except vantoril.PictureError as e:
            print(json.dumps([e.reason, e.message]))
        records = vantoril.measure_many(sys.argv[1:] * 2, threads=2)
        print(json.dumps([[r["status"], r["reason"]] for r in records]))
        print(json.dumps(vantoril.measure(sys.argv[2])["status"]))
    """
    done = run_in(site, script, dying, tmp_path / "good.bmp")
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert lines[0] == ["damaged", "the HEIF library stopped on this file (signal 6)"]
    assert lines[1] == [["error", "damaged"], ["measured", None]] * 2
    assert lines[2] == "measured"


@pytest.mark.skipif(shutil.which("heif-enc") is None, reason="heif-enc (libheif-examples) is absent")
def test_ctrl_c_ends_the_helper_decoding_a_picture(tmp_path):
    site = dying_package(tmp_path)
    png(tmp_path / "a.png", noise(24, 32), 2)
    heic = tmp_path / "hang.heic"
    subprocess.run(["heif-enc", "-q", "50", str(tmp_path / "a.png"), "-o", str(heic)],
                   check=True, capture_output=True)
    marker = b"VANTORIL-TEST-HANG-ROWS"
    heic.write_bytes(heic.read_bytes() + struct.pack(">I4s", 8 + len(marker), b"free") + marker)
    script = """if True:
        import _thread, pathlib, sys, threading, vantoril
        pid = pathlib.Path(sys.argv[1] + ".pid")
        def interrupt():
            while not pid.exists():
                threading.Event().wait(0.01)
            _thread.interrupt_main()
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            vantoril.measure(sys.argv[1])
        except KeyboardInterrupt:
            print("interrupted")
        print(pathlib.Path("/proc", pid.read_text()).exists())
    """
    done = run_in(site, script, heic)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["interrupted", "False"]


def test_a_manifest_holds_each_files_sha256(pictures, tmp_path):
    import hashlib

    paths = [str(p) for p in pictures[0][:4]] + [str(tmp_path / "gone.bmp")]
    manifest = tmp_path / "m.json"
    records = list(vantoril.measure_many(paths, manifest=manifest))
    doc = json.loads(manifest.read_text())
    assert doc["manifest"] == "vantoril-balance manifest"
    assert doc["version"] == vantoril.__version__
    listed = doc["pictures"]
    assert [p["file"] for p in listed] == [r["file"] for r in records]
    for p, r in zip(listed, records):
        assert p["status"] == r["status"]
        if p["file"].endswith("gone.bmp"):
            assert p["sha256"] is None
        else:
            assert p["sha256"] == hashlib.sha256(Path(p["file"]).read_bytes()).hexdigest()
    # The tool verifies what Python listed.
    done = subprocess.run([TOOL, "--verify", str(manifest)], capture_output=True)
    assert done.returncode == 0, done.stderr
    # A batch stopped early lists nothing; a manifest that cannot be made is refused at once.
    stopped = tmp_path / "stopped.json"
    with vantoril.measure_many(paths * 20, manifest=stopped) as batch:
        next(batch)
    assert not stopped.exists()
    with pytest.raises(OSError):
        vantoril.measure_many(paths, manifest=tmp_path / "no" / "such" / "folder.json")

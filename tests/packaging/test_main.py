"""python3 -m vantoril: the program shipped in the package, byte for byte as it runs itself."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

TOOL = os.environ["VANTORIL_BALANCE_TOOL"]
DATA = Path(os.environ["VANTORIL_DATA"])
PACKAGE = Path(os.environ["VANTORIL_PACKAGE_PARENT"]) / "vantoril"


def run(command, cwd, **kw):
    return subprocess.run(command, capture_output=True, cwd=cwd, check=False, **kw)


def test_the_package_carries_its_programs():
    for name in ("vantoril-balance", "vantoril-decode"):
        assert os.access(PACKAGE / name, os.X_OK), name


def test_help_differs_only_in_the_name_on_the_usage_lines(tmp_path):
    tool = run([TOOL, "--help"], tmp_path)
    module = run([sys.executable, "-m", "vantoril", "--help"], tmp_path)
    assert module.returncode == tool.returncode == 0
    name = os.path.basename(sys.executable) + " -m vantoril"
    lines = tool.stdout.split(b"\n")
    expected = [line.replace(b"vantoril-balance", name.encode()) if k < 2 else line
                for k, line in enumerate(lines)]
    assert lines[0].startswith(b"Usage: vantoril-balance ")
    assert module.stdout.split(b"\n") == expected
    assert module.stderr == tool.stderr == b""


@pytest.mark.parametrize("args", [
    ["--version"],
    ["--json", "picture.png", "picture.ppm", "absent.png"],
    ["--csv", "-0", "--files-from", "-"],
    ["--frobnicate"],
    [],
    ["-o", "out.bmp", "picture.jpg"],
], ids=["version", "json", "csv-stdin", "bad-option", "no-picture", "result-picture"])
def test_output_and_status_are_the_tools(tmp_path, args):
    for name in ("picture.png", "picture.ppm", "picture.jpg", "picture.heic"):
        (tmp_path / name).write_bytes((DATA / name).read_bytes())
    listing = b"picture.png\0picture.heic\0"
    tool = run([TOOL, *args], tmp_path, input=listing)
    tool_out = (tmp_path / "out.bmp").read_bytes() if "-o" in args else None
    module = run([sys.executable, "-m", "vantoril", *args], tmp_path, input=listing)
    assert (module.returncode, module.stdout, module.stderr) == (
        tool.returncode, tool.stdout, tool.stderr)
    if tool_out is not None:
        assert (tmp_path / "out.bmp").read_bytes() == tool_out


def test_a_closed_pipe_ends_it_as_it_ends_the_tool(tmp_path):
    # Python ignores SIGPIPE; the program must not inherit that from it.
    pictures = [str(DATA / "picture.png")] * 4000
    statuses = []
    for command in ([TOOL], [sys.executable, "-m", "vantoril"]):
        p = subprocess.Popen([*command, "--csv", *pictures], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, cwd=tmp_path)
        assert p.stdout.read(1)
        p.stdout.close()
        statuses.append(p.wait())
    assert statuses[0] == statuses[1]

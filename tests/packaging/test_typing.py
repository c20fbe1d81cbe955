"""The stubs: mypy on README's examples and on typical calls, a wrong call found, stubtest."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ["VANTORIL_SOURCE_DIR"])
PACKAGE_PARENT = os.environ["VANTORIL_PACKAGE_PARENT"]
HERE = Path(__file__).parent

try:
    import mypy  # noqa: F401
except ImportError:
    pytest.skip("mypy is not installed (python3-mypy)", allow_module_level=True)


def mypy_run(*args, cwd=SOURCE):
    """mypy's exit status and output, on the package built beside the tests."""
    env = dict(os.environ, MYPYPATH=PACKAGE_PARENT, PYTHONPATH=PACKAGE_PARENT)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(SOURCE / "pyproject.toml"),
         "--no-incremental", "--cache-dir", os.devnull, *args],
        capture_output=True, text=True, cwd=cwd, env=env, check=False)
    return done.returncode, done.stdout + done.stderr


def test_readme_examples_pass(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", (SOURCE / "README.md").read_text(), re.S)
    assert blocks, "README shows no Python"
    files = []
    for k, block in enumerate(blocks):
        files.append(tmp_path / f"readme_{k}.py")
        files[-1].write_text(block)
    status, out = mypy_run(*map(str, files))
    assert status == 0, out


def test_typical_calls_pass():
    status, out = mypy_run(str(HERE / "typing/typical_calls.py"))
    assert status == 0, out


def test_each_wrong_call_is_found():
    wrong = HERE / "typing/wrong_calls.py"
    status, out = mypy_run(str(wrong))
    assert status == 1, out
    marked = [(n, line.split("# ", 1)[1]) for n, line in
              enumerate(wrong.read_text().splitlines(), 1) if "  # " in line]
    assert len(marked) == 5
    for n, words in marked:
        errors = [e for e in out.splitlines() if f"{wrong.name}:{n}: error:" in e]
        assert any(words in e for e in errors), f"line {n} ({words}):\n{out}"


def test_stubs_agree_with_the_module():
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT, MYPYPATH=PACKAGE_PARENT)
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vantoril"],
                          capture_output=True, text=True, cwd=HERE, env=env, check=False)
    assert done.returncode == 0, done.stdout + done.stderr

"""pip install . into a virtual environment, and a wheel made once into another."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ["VANTORIL_SOURCE_DIR"])
TOOL = os.environ["VANTORIL_BALANCE_TOOL"]
DATA = Path(os.environ["VANTORIL_DATA"])
PICTURES = [str(DATA / n) for n in ("picture.png", "picture.heic", "picture.jpg")] + [
    str(DATA / "absent.png")]
# The machine's pip settings (an index, links) are not the user's: none are read.
PIP_ENV = dict(os.environ, PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_CACHE_DIR="1", PYTHONDONTWRITEBYTECODE="1")
PIP_ENV.pop("PYTHONPATH", None)


def run(command, **kw):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          env=kw.pop("env", PIP_ENV), check=False, **kw)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def tool_version():
    return run([TOOL, "--version"]).split()[1]


def venv(path):
    done = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(path)],
                          capture_output=True, text=True, env=PIP_ENV, check=False)
    if done.returncode != 0:
        pytest.skip(f"python3 -m venv fails here (python3-venv): {done.stderr.strip()}")
    return path / "bin" / "python"


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """One build of the module: a wheel, and its build folder for the next pip build."""
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True,
                      check=False).returncode != 0:
        pytest.skip("pip is not installed (python3-pip)")
    top = tmp_path_factory.mktemp("pip")
    run([sys.executable, "-m", "pip", "wheel", "--no-index", "--no-deps", "-w", top / "wheels",
         "--config-settings", f"build-dir={top / 'build'}", SOURCE], cwd=top)
    return top, top / "build", list((top / "wheels").iterdir())


def measured(python, cwd):
    """The records of PICTURES through the vantoril a Python imports."""
    script = ("import json, sys, vantoril; "
              "print(json.dumps([vantoril.__file__, list(vantoril.measure_many(sys.argv[1:]))]))")
    where, records = json.loads(run([python, "-c", script, *PICTURES], cwd=cwd))
    return Path(where), records


def tool_records(cwd):
    out = subprocess.run([TOOL, "--json", *PICTURES], capture_output=True, text=True,
                         cwd=cwd, check=False).stdout
    return [json.loads(line) for line in out.splitlines()]


def test_the_wheel_holds_the_package_and_its_types(built):
    top, _, wheels = built
    assert [w.name for w in wheels] == [
        f"vantoril-{tool_version()}-cp{sys.version_info.major}{sys.version_info.minor}-"
        f"cp{sys.version_info.major}{sys.version_info.minor}-linux_x86_64.whl"]
    import zipfile

    with zipfile.ZipFile(wheels[0]) as z:
        modes = {i.filename: i.external_attr >> 16 for i in z.infolist()}
    for name in ("__init__.py", "__main__.py", "__init__.pyi", "_vantoril.pyi", "py.typed"):
        assert f"vantoril/{name}" in modes, name
    for program in ("vantoril-balance", "vantoril-decode"):
        assert modes[f"vantoril/{program}"] & 0o111, program
    assert any(n.startswith("vantoril/_vantoril.") and n.endswith(".so") for n in modes)


def test_pip_install_dot_then_show_and_uninstall(built, tmp_path):
    top, build, _ = built
    python = venv(tmp_path / "v")
    pip = [python, "-m", "pip"]
    run([*pip, "install", "--no-index", "--config-settings", f"build-dir={build}", SOURCE],
        cwd=tmp_path)
    show = run([*pip, "show", "vantoril"])
    assert f"Version: {tool_version()}\n" in show and "Requires: numpy" in show, show
    where, records = measured(python, tmp_path)
    assert where.is_relative_to(tmp_path / "v"), where
    assert records == tool_records(tmp_path)
    assert run([python, "-c", "import vantoril; print(vantoril.__version__)"]).strip() == \
        tool_version()
    if shutil.which("mypy") or subprocess.run([python, "-c", "import mypy"],
                                              check=False).returncode == 0:
        # The installed types, found through py.typed as any user's mypy finds them.
        run([python, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
             Path(__file__).parent / "typing/typical_calls.py"], cwd=tmp_path)
    run([*pip, "uninstall", "-y", "vantoril"])
    left = [p.name for p in where.parent.parent.iterdir() if p.name.startswith("vantoril")]
    assert left == []


def test_the_wheel_installs_into_another_environment(built, tmp_path):
    _, _, wheels = built
    python = venv(tmp_path / "w")
    run([python, "-m", "pip", "install", "--no-index", wheels[0]], cwd=tmp_path)
    where, records = measured(python, tmp_path)
    assert where.is_relative_to(tmp_path / "w"), where
    assert records == tool_records(tmp_path)
    # The tool in the package, through python -m, as the tool itself.
    tool = subprocess.run([TOOL, "--csv", *PICTURES], capture_output=True, cwd=tmp_path)
    module = subprocess.run([python, "-m", "vantoril", "--csv", *PICTURES],
                            capture_output=True, cwd=tmp_path)
    assert (module.returncode, module.stdout, module.stderr) == (
        tool.returncode, tool.stdout, tool.stderr)

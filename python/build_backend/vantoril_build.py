"""The build backend of pyproject.toml: pip builds the wheel of import vantoril with CMake.

It needs nothing beyond the standard library (pip installs it offline, from this folder):
it configures a build of the module and the programs it carries (no window, tests or
benchmarks), builds only their targets, and packs the package folder CMake made into a
wheel with its dist-info. The version is CMake's project version, the one the tool's
--version and vantoril.__version__ print.

Settings (pip's --config-settings, -C, or the environment):
  build-dir / VANTORIL_BUILD_DIR   the CMake build folder; by default build/pip in the
                                   source tree, reused by the next build. A configured
                                   build folder of a preset may be named to reuse its build.
  build-type / VANTORIL_BUILD_TYPE CMAKE_BUILD_TYPE of a new build folder (Release).
The number of compiler jobs is CMAKE_BUILD_PARALLEL_LEVEL, or the CPUs this process may use.
"""

import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
NAME = "vantoril"
# What the wheel holds of the module's targets: the module and the programs it copies.
TARGETS = ["vantoril_python"]


class BuildError(Exception):
    pass


def _version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*Vantoril\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        raise BuildError("CMakeLists.txt names no project VERSION")
    return found.group(1)


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _setting(config_settings, key, env):
    value = (config_settings or {}).get(key)
    if isinstance(value, list):
        value = value[-1]
    return value or os.environ.get(env) or None


def _tags():
    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return py, py + getattr(sys, "abiflags", ""), platform


def _metadata():
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    readme = ROOT / project.get("readme", "README.md")
    lines += ["Description-Content-Type: text/markdown", "", readme.read_text(encoding="utf-8")]
    return "\n".join(lines)


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _wheel_text():
    py, abi, platform = _tags()
    return (
        "Wheel-Version: 1.0\n"
        "Generator: vantoril_build\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {py}-{abi}-{platform}\n"
    )


def _environment():
    # pip's isolated build hides the interpreter's own packages from every Python started
    # with its variables; CMake's numpy check must see numpy where the module will run.
    env = dict(os.environ)
    for key in ("PYTHONPATH", "PYTHONNOUSERSITE", "PYTHONHOME", "PYTHONSAFEPATH"):
        env.pop(key, None)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(len(os.sched_getaffinity(0))))
    return env


def _run(command, env):
    print("vantoril_build:", " ".join(str(c) for c in command), flush=True)
    done = subprocess.run([str(c) for c in command], env=env, check=False)
    if done.returncode != 0:
        raise BuildError(f"{command[0]} failed with status {done.returncode}")


def _build(config_settings):
    """The package folder of a finished build of the module."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise BuildError("cmake is not on PATH (scripts/install-deps.sh installs it)")
    build = Path(_setting(config_settings, "build-dir", "VANTORIL_BUILD_DIR") or ROOT / "build/pip")
    build = build if build.is_absolute() else ROOT / build
    env = _environment()
    if not (build / "CMakeCache.txt").exists():
        command = [cmake, "-S", ROOT, "-B", build,
                   "-DCMAKE_BUILD_TYPE=" + (_setting(config_settings, "build-type",
                                                     "VANTORIL_BUILD_TYPE") or "Release"),
                   "-DVANTORIL_GUI=OFF", "-DVANTORIL_TESTS=OFF", "-DVANTORIL_BENCH=OFF",
                   "-DVANTORIL_PYTHON=ON",
                   # The interpreter itself, not a virtual environment that may go away.
                   "-DPython3_EXECUTABLE=" + os.path.realpath(sys.executable)]
        if shutil.which("ninja"):
            command += ["-G", "Ninja"]
        _run(command, env)
    _run([cmake, "--build", build, "--target", *TARGETS], env)
    package = build / "python" / NAME
    modules = [p for p in package.glob("_vantoril*") if p.suffix == ".so"]
    if not modules:
        raise BuildError(
            f"{build} built no Python module: CMake says why above (pybind11-dev, "
            "python3-dev and python3-numpy, seen by this interpreter)")
    if not any(m.name == "_vantoril" + s for m in modules for s in EXTENSION_SUFFIXES):
        raise BuildError(
            f"the module in {package} ({', '.join(m.name for m in modules)}) is built for "
            f"another Python than {sys.executable}: name another build-dir")
    return package


def _record_row(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(data))]


def _add(wheel, rows, name, data, mode=0o644):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    wheel.writestr(info, data)
    rows.append(_record_row(name, data))


# The hooks pip calls.


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = Path(metadata_directory) / _dist_info()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata(), encoding="utf-8")
    (info / "WHEEL").write_text(_wheel_text(), encoding="utf-8")
    return info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    package = _build(config_settings)
    py, abi, platform = _tags()
    name = f"{NAME}-{_version()}-{py}-{abi}-{platform}.whl"
    rows = []
    info = _dist_info()
    with zipfile.ZipFile(Path(wheel_directory) / name, "w") as wheel:
        for path in sorted(package.iterdir()):
            if not path.is_file():
                continue
            executable = os.access(path, os.X_OK) and path.suffix != ".so"
            _add(wheel, rows, f"{NAME}/{path.name}", path.read_bytes(),
                 0o755 if executable else 0o644)
        _add(wheel, rows, f"{info}/METADATA", _metadata().encode())
        _add(wheel, rows, f"{info}/WHEEL", _wheel_text().encode())
        _add(wheel, rows, f"{info}/top_level.txt", f"{NAME}\n".encode())
        record = io.StringIO()
        writer = csv.writer(record, lineterminator="\n")
        writer.writerows(rows + [[f"{info}/RECORD", "", ""]])
        _add(wheel, [], f"{info}/RECORD", record.getvalue().encode())
    return name


def build_sdist(sdist_directory, config_settings=None):
    """The source tree as git knows it (or all of it but build folders), with PKG-INFO."""
    base = f"{NAME}-{_version()}"
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True,
                            check=False)
    if listed.returncode == 0:
        files = [f for f in listed.stdout.decode().split("\0") if f and (ROOT / f).is_file()]
    else:
        files = [str(p.relative_to(ROOT)) for p in sorted(ROOT.rglob("*"))
                 if p.is_file() and p.relative_to(ROOT).parts[0] not in ("build", ".git")]
    name = base + ".tar.gz"
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for f in files:
            tar.add(ROOT / f, arcname=f"{base}/{f}", recursive=False)
        data = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size, info.mode = len(data), 0o644
        tar.addfile(info, io.BytesIO(data))
    return name

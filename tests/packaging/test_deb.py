"""The Debian package of this build: its files, its fields, lintian, and the tool and the
module run from a throw-away root it is unpacked into (never the machine's own)."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

BUILD = Path(os.environ["VANTORIL_BUILD_DIR"])
TOOL = os.environ["VANTORIL_BALANCE_TOOL"]
DATA = Path(os.environ["VANTORIL_DATA"])
PICTURES = [str(DATA / n) for n in ("picture.png", "picture.heic", "picture.jxl")]
SITE = "usr/lib/python3/dist-packages/vantoril"
FILES = [
    "usr/bin/vantoril",
    "usr/bin/vantoril-balance",
    "usr/libexec/vantoril/vantoril-decode",
    "usr/share/man/man1/vantoril-balance.1.gz",
    "usr/share/applications/vantoril.desktop",
    "usr/share/doc/vantoril/README.md",
    "usr/share/doc/vantoril/copyright",
    "usr/share/doc/vantoril/changelog.gz",
    *[f"usr/share/icons/hicolor/{s}x{s}/apps/vantoril.png" for s in (32, 48, 64, 128, 256)],
    *[f"{SITE}/{n}" for n in ("__init__.py", "__main__.py", "__init__.pyi", "_vantoril.pyi",
                              "py.typed", "vantoril-balance", "vantoril-decode")],
]

for program in ("dpkg-deb", "dpkg-shlibdeps"):
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed (dpkg-dev)", allow_module_level=True)


def run(command, **kw):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          check=False, **kw)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The package made once from this build's install tree, and the root it is unpacked in."""
    top = tmp_path_factory.mktemp("deb")
    cpack = os.environ.get("VANTORIL_CPACK", "cpack")
    run([cpack, "--config", BUILD / "CPackConfig.cmake", "-B", top / "out"])
    debs = list((top / "out").glob("*.deb"))
    assert len(debs) == 1, debs
    run(["dpkg-deb", "-x", debs[0], top / "root"])
    return debs[0], top / "root"


def test_name_and_fields(package):
    deb, _ = package
    version = run([TOOL, "--version"]).split()[1]
    assert deb.name == f"vantoril_{version}_amd64.deb"
    fields = dict(re.findall(r"^ ?([A-Za-z-]+): (.*)$", run(["dpkg-deb", "-I", deb]), re.M))
    assert fields["Package"] == "vantoril" and fields["Version"] == version
    # From the libraries the programs link, and the interpreter of the module.
    for dependency in ("libc6", "libssl3", "libpng16-16", "libheif1", "libqt6widgets6", "python3-numpy",
                       f"python3 (<< 3.{sys.version_info.minor + 1})"):
        assert dependency in fields["Depends"], fields["Depends"]


def test_files(package):
    deb, _ = package
    listed = [line.split()[-1].removeprefix("./") for line in
              run(["dpkg-deb", "-c", deb]).splitlines() if not line.startswith("d")]
    modules = [f for f in listed if re.fullmatch(rf"{SITE}/_vantoril\.cpython-.*\.so", f)]
    assert len(modules) == 1, listed
    assert sorted(set(listed) - set(modules)) == sorted(FILES)


def test_desktop_entry_starts_the_window_without_a_picture(package):
    _, root = package
    entry = root / "usr/share/applications/vantoril.desktop"
    lines = entry.read_text().splitlines()
    assert "Exec=vantoril" in lines and not any(l.startswith("MimeType") for l in lines)
    if shutil.which("desktop-file-validate"):
        assert run(["desktop-file-validate", entry]) == ""


def test_lintian_finds_no_error(package):
    deb, _ = package
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed")
    out = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True,
                         text=True, check=False)
    assert out.returncode == 0 and "\nE: " not in "\n" + out.stdout, out.stdout + out.stderr


def test_tool_and_module_run_from_the_unpacked_root(package, tmp_path):
    _, root = package
    tool = root / "usr/bin/vantoril-balance"
    expected = subprocess.run([TOOL, "--json", *PICTURES], capture_output=True, text=True,
                              cwd=tmp_path).stdout
    # The decoding helper (HEIF, JPEG XL) found in the root's libexec/vantoril.
    assert run([tool, "--json", *PICTURES], cwd=tmp_path) == expected
    assert run([tool, "--version"]) == run([TOOL, "--version"])
    env = dict(os.environ, PYTHONPATH=str(root / "usr/lib/python3/dist-packages"),
               PYTHONDONTWRITEBYTECODE="1")
    script = ("import json, sys, vantoril; "
              "print(json.dumps([vantoril.__file__, list(vantoril.measure_many(sys.argv[1:]))]))")
    where, records = json.loads(run([sys.executable, "-c", script, *PICTURES], env=env,
                                    cwd=tmp_path))
    assert Path(where).is_relative_to(root)
    assert records == [json.loads(line) for line in expected.splitlines()]
    assert run([sys.executable, "-m", "vantoril", "--json", *PICTURES], env=env,
               cwd=tmp_path) == expected
    for program in ("usr/bin/vantoril", "usr/bin/vantoril-balance", f"{SITE}/vantoril-decode"):
        assert "not found" not in run(["ldd", root / program]), program


def test_dpkg_removes_every_file_it_installed(package, tmp_path):
    # A root of its own with an empty package database: its maintainer scripts run outside a
    # chroot (DPKG_ROOT names the root), the dependencies are the machine's.
    deb, _ = package
    root = tmp_path / "root"
    for folder in ("info", "updates", "triggers"):
        (root / "var/lib/dpkg" / folder).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    dpkg = ["dpkg", f"--root={root}", "--force-script-chrootless", "--force-not-root"]
    # dpkg looks for ldconfig and its other helpers on PATH.
    dpkg_env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
    run([*dpkg, "--force-depends", "-i", deb], env=dpkg_env)
    assert os.access(root / "usr/bin/vantoril-balance", os.X_OK)
    # Importing as root does, leaving compiled copies beside the module.
    env = dict(os.environ, PYTHONPATH=str(root / "usr/lib/python3/dist-packages"))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    run([sys.executable, "-c", "import vantoril, vantoril.__main__"], env=env, cwd=tmp_path)
    assert (root / SITE / "__pycache__").is_dir()
    run([*dpkg, "-r", "vantoril"], env=dpkg_env)
    left = [str(p.relative_to(root)) for p in root.rglob("*")
            if p.relative_to(root).parts[0] != "var"]
    assert left == []

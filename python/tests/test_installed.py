"""The installed package: from an install tree (cmake --install to a temporary prefix), reached
with PYTHONPATH as a home prefix is, and from the Debian packages (dpkg-deb -x into a temporary
folder) where dpkg-deb is there; each paints as the command does and runs as python3 -m. The
package's control data: Architecture all, and its dependencies."""

from __future__ import annotations

import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import BMPSUITE, run

PYTHON_FOLDER = "lib/python3/dist-packages"
CHECK = """
import pathlib, sys, colour_transfer
source, target, output, prefix = sys.argv[1:5]
assert pathlib.Path(colour_transfer.__file__).resolve().is_relative_to(pathlib.Path(prefix).resolve()), colour_transfer.__file__
assert (pathlib.Path(colour_transfer.__file__).parent / "py.typed").is_file()
print(colour_transfer.transfer(source, target, output, (0, 0, 0)))
"""


def clean_environment(**settings: str) -> dict[str, str]:
    """This process's environment without the build's library or the checkout's module."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("COLOUR_TRANSFER_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    environment.update(settings)
    return environment


def library_folder(root: pathlib.Path) -> pathlib.Path:
    found = glob.glob(str(root / "**" / "libcolour_transfer_bitmap.so.1"), recursive=True)
    assert found, f"no libcolour_transfer_bitmap.so.1 under {root}"
    return pathlib.Path(found[0]).parent


def paints_as_the_command(command: str, prefix: pathlib.Path, modules: pathlib.Path,
                          work: pathlib.Path) -> None:
    if not BMPSUITE.exists():
        pytest.skip(f"the bmpsuite is not at {BMPSUITE}")
    source, target = BMPSUITE / "g/pal8rle.bmp", BMPSUITE / "g/pal8nonsquare.bmp"
    environment = clean_environment(PYTHONPATH=str(modules),
                                    LD_LIBRARY_PATH=str(library_folder(prefix)))
    done = run([sys.executable, "-c", CHECK, source, target, work / "module.bmp", prefix],
               environment=environment)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.startswith(b"painted ")
    done = run([sys.executable, "-m", "colour_transfer", source, target, work / "main.bmp",
                "0", "0", "0"], environment=environment)
    assert done.returncode == 0, done.stderr.decode()
    assert run([command, source, target, work / "command.bmp", "0", "0", "0"]).returncode == 0
    expected = (work / "command.bmp").read_bytes()
    assert (work / "module.bmp").read_bytes() == expected
    assert (work / "main.bmp").read_bytes() == expected


def test_the_install_tree_holds_the_package_and_it_runs(tmp_path, build_folder, command):
    prefix = tmp_path / "prefix"
    done = run(["cmake", "--install", build_folder, "--prefix", prefix])
    assert done.returncode == 0, done.stderr.decode()
    package = prefix / PYTHON_FOLDER / "colour_transfer"
    installed = sorted(path.name for path in package.iterdir())
    source = sorted(path.name for path in (pathlib.Path(__file__).parent.parent / "colour_transfer").iterdir()
                    if path.suffix == ".py" or path.name == "py.typed")
    assert installed == source
    paints_as_the_command(command, prefix, prefix / PYTHON_FOLDER, tmp_path)


def test_the_debian_package_holds_the_module_and_declares_its_dependencies(tmp_path, build_folder,
                                                                           command):
    if shutil.which("dpkg-deb") is None:
        pytest.skip("dpkg-deb missing: no Debian package is made (apt-get install dpkg)")
    done = run(["cpack", "--config", build_folder / "CPackConfig.cmake", "-B", tmp_path / "packages"],
               cwd=tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    packages = {pathlib.Path(path).name.split("_")[0]: pathlib.Path(path)
                for path in glob.glob(str(tmp_path / "packages" / "*.deb"))}
    assert "python3-colour-transfer" in packages, sorted(packages)
    deb = packages["python3-colour-transfer"]

    def field(name: str) -> str:
        return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, check=True,
                              text=True).stdout.strip()

    assert field("Architecture") == "all"
    assert field("Section") == "python"
    assert [part.strip() for part in field("Depends").split(",")] == [
        "python3", "libcolour-transfer-bitmap1 (>= 1.1.0)"]
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, check=True,
                             text=True).stdout
    files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
    assert "./usr/lib/python3/dist-packages/colour_transfer/__init__.py" in files
    assert "./usr/lib/python3/dist-packages/colour_transfer/py.typed" in files
    assert all(name.startswith("./usr/lib/python3/dist-packages/colour_transfer/") for name in files)
    root = tmp_path / "root"
    for name in ("python3-colour-transfer", "libcolour-transfer-bitmap1"):
        subprocess.run(["dpkg-deb", "-x", packages[name], root], check=True)
    paints_as_the_command(command, root, root / "usr" / PYTHON_FOLDER, tmp_path)

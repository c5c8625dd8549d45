"""The loader's three ways, in order, and the ImportError where none loads. Each import runs in a
new interpreter, with the environment that way needs."""

from __future__ import annotations

import os
import sys

from conftest import module_environment, run

SHOW = "import colour_transfer; print(colour_transfer.library_path)"
# Where the versioned name may not load: the system's own copy is kept out of reach.
NO_VERSIONED_NAME = ("import ctypes, ctypes.util\n"
                     "real = ctypes.CDLL\n"
                     "class Refusing(real):\n"
                     "    def __init__(self, name, *arguments, **options):\n"
                     "        if name == 'libcolour_transfer_bitmap.so.1':\n"
                     "            raise OSError('refused by the test')\n"
                     "        real.__init__(self, name, *arguments, **options)\n"
                     "ctypes.CDLL = Refusing\n")


def python(code: str, **changes: str | None):
    return run([sys.executable, "-c", code], environment=module_environment(**changes))


def test_the_path_in_the_environment_comes_first(library):
    done = python(SHOW, COLOUR_TRANSFER_LIBRARY=library)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().strip() == library


def test_the_versioned_name_is_found_through_the_loaders_path(library):
    done = python(SHOW, COLOUR_TRANSFER_LIBRARY=None, LD_LIBRARY_PATH=os.path.dirname(library))
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().strip() == "libcolour_transfer_bitmap.so.1"


def test_find_library_is_asked_last(library):
    code = (NO_VERSIONED_NAME + f"ctypes.util.find_library = lambda name: {library!r} "
            "if name == 'colour_transfer_bitmap' else None\n" + SHOW)
    done = python(code, COLOUR_TRANSFER_LIBRARY=None)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().strip() == library


def test_where_none_loads_the_import_error_names_all_three_ways_and_what_to_install(tmp_path):
    code = (NO_VERSIONED_NAME + "ctypes.util.find_library = lambda name: None\n"
            "try:\n    import colour_transfer\nexcept ImportError as error:\n    print(error)\n"
            "else:\n    print('imported')\n")
    done = python(code, COLOUR_TRANSFER_LIBRARY=str(tmp_path / "missing.so"))
    message = done.stdout.decode()
    assert done.returncode == 0, done.stderr
    for words in ["COLOUR_TRANSFER_LIBRARY", str(tmp_path / "missing.so"),
                  "libcolour_transfer_bitmap.so.1", "refused by the test", "find_library",
                  "found none", "apt-get install libcolour-transfer-bitmap1", "1.1.0",
                  "LD_LIBRARY_PATH"]:
        assert words in message, message


def test_on_windows_the_import_error_says_that_no_dll_is_built():
    code = ("import ctypes.util, sys\nctypes.util.find_library = lambda name: None\n"
            "sys.platform = 'win32'\n"
            "try:\n    import colour_transfer\nexcept ImportError as error:\n    print(error)\n")
    done = python(code, COLOUR_TRANSFER_LIBRARY=None)
    message = done.stdout.decode()
    assert "On Windows no DLL of the library is built" in message, message
    assert "the versioned name libcolour_transfer_bitmap.so.1: not on Windows" in message


# ---- The Python module colour_transfer (python/colour_transfer), pure Python over the shared
# library through ctypes: installed where the shared library is built, into the prefix's folder
# for pure modules of every Python 3, lib/python3/dist-packages (Debian's, which its python3
# searches under /usr; another prefix is reached with PYTHONPATH=PREFIX/lib/python3/dist-packages),
# in a Debian package of its own, python3-colour-transfer; and its tests, with pytest.
# Included from the top-level CMakeLists.txt before CPack, whose variables it adds to.
set(COLOUR_TRANSFER_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Where the Python module colour_transfer is installed, under the prefix")
# The library's first version with bitmap_transfer_colour_report, which the module calls.
set(COLOUR_TRANSFER_PYTHON_LIBRARY_VERSION 1.1.0)
set(COLOUR_TRANSFER_PYTHON_TESTS bitmap command loader transfer installed)

if(COLOUR_TRANSFER_SHARED)
    install(DIRECTORY python/colour_transfer DESTINATION ${COLOUR_TRANSFER_PYTHON_DIR} COMPONENT python
            FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
    list(APPEND CPACK_COMPONENTS_ALL python)
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION "The Python module colour_transfer: the colour transfer, its report, and 24- and 32-bit BMP images loaded, edited and saved byte-exact, through the shared library; its failures as Python's OSError of their errno and as BitmapError; and python3 -m colour_transfer, the command.")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-colour-transfer)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
    # Nothing in it is linked: its one library is the runtime package, named here.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3, ${COLOUR_TRANSFER_RUNTIME_PACKAGE} (>= ${COLOUR_TRANSFER_PYTHON_LIBRARY_VERSION})")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/python/debian/postinst
        ${PROJECT_SOURCE_DIR}/python/debian/prerm)
endif()

# Not in a build for another processor (arm64, s390x, Windows): this machine's python3 cannot
# load its library.
if(COLOUR_TRANSFER_TESTS AND NOT CMAKE_CROSSCOMPILING)
    # Debian's python3-pytest installs pytest-3.
    find_program(COLOUR_TRANSFER_PYTEST NAMES pytest-3 pytest)
    # Why a build has no shared library, which the module loads: the sanitizers' options, flags
    # that bring such a runtime by hand, or the option turned off.
    if(COLOUR_TRANSFER_SANITIZE OR COLOUR_TRANSFER_TSAN)
        set(COLOUR_TRANSFER_PYTHON_SKIP "a sanitizer build has no shared library, which the module loads")
    elseif(NOT COLOUR_TRANSFER_LINKS_WHOLE)
        set(COLOUR_TRANSFER_PYTHON_SKIP "no shared library, which the module loads: ${COLOUR_TRANSFER_NO_SHARED_REASON}")
    elseif(NOT COLOUR_TRANSFER_SHARED)
        set(COLOUR_TRANSFER_PYTHON_SKIP "no shared library, which the module loads, in this build (COLOUR_TRANSFER_SHARED is OFF)")
    elseif(NOT COLOUR_TRANSFER_PYTEST)
        set(COLOUR_TRANSFER_PYTHON_SKIP "pytest missing (apt-get install python3-pytest)")
    endif()
    foreach(name ${COLOUR_TRANSFER_PYTHON_TESTS})
        set(test python_${name})
        if(DEFINED COLOUR_TRANSFER_PYTHON_SKIP)
            add_test(NAME ${test} COMMAND bash -c "echo \"$0: $1; skipped\"; exit 77" ${test}
                     ${COLOUR_TRANSFER_PYTHON_SKIP})
        else()
            # No cache and no byte code written into the checkout, which may be read-only.
            add_test(NAME ${test} COMMAND ${COLOUR_TRANSFER_PYTEST} -q -rs -p no:cacheprovider
                     ${PROJECT_SOURCE_DIR}/python/tests/test_${name}.py)
            set_tests_properties(${test} PROPERTIES
                ENVIRONMENT "COLOUR_TRANSFER_LIBRARY=$<TARGET_FILE:bitmap_shared>;COLOUR_TRANSFER_COMMAND=$<TARGET_FILE:colour-transfer>;COLOUR_TRANSFER_BUILD=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
                # Every test skipped (as where the module's files are missing) is a skip.
                SKIP_REGULAR_EXPRESSION "(^|\n)[0-9]+ skipped in ")
        endif()
        set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
    endforeach()
    set_tests_properties(python_installed PROPERTIES TIMEOUT 900)
endif()

# The tests of the Windows build, cross-built with mingw-w64 and run under wine:
#   - the module's own tests (defined in ../CMakeLists.txt), built for Windows: the record, the
#     streaming transfer against the record's road, every prefix of generated files (those of the
#     real-world files skip there, too slow under wine), and the C header's promises; and, in the
#     unit tests, the Win32 layer's own failures;
#   - the tests of the command as a process, built for this Linux machine from the same code and
#     run against colour-transfer.exe through wine (an end-to-end build of its own, beside this
#     one). Those of what only a Unix process has skip there, saying what is missing.

# wine's first start in a new prefix takes seconds: one run makes the prefix, and its server stays
# up for the rest of the tests.
add_test(NAME wine_prefix COMMAND ${COLOUR_TRANSFER_WINE_RUN} --start-server)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)

target_sources(unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows_layer_test.cpp)

# The module's test programs run through wine-run's retry of a launch that never started.
set_target_properties(unit_tests stream_tests prefix_tests depth_tests pixel_kernel_tests
                      library_promises PROPERTIES
                      CROSSCOMPILING_EMULATOR "${COLOUR_TRANSFER_WINE_RUN};--again-if-silent")

add_test(NAME library_promises COMMAND library_promises ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(library_promises PROPERTIES FIXTURES_REQUIRED wine)
include(GoogleTest)
foreach(tests unit_tests stream_tests prefix_tests depth_tests pixel_kernel_tests)
    gtest_discover_tests(${tests} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                         PROPERTIES FIXTURES_REQUIRED wine)
endforeach()

# The end-to-end build: this project for Linux, whose process tests run the .exe through wine.
include(ExternalProject)
set(END_TO_END_TESTS paint failure layout output protection permission bmpsuite
                     descriptor fault memory signal sparse clone depth)
list(TRANSFORM END_TO_END_TESTS APPEND _tests OUTPUT_VARIABLE END_TO_END_TARGETS)
ExternalProject_Add(end_to_end
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_BINARY_DIR}/end-to-end
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DCOLOUR_TRANSFER_WERROR=${COLOUR_TRANSFER_WERROR}
               -DCOLOUR_TRANSFER_WINDOWS_TOOL=$<TARGET_FILE:colour-transfer>
               -DCOLOUR_TRANSFER_TOOL_LAUNCHER=${COLOUR_TRANSFER_WINE_RUN}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${END_TO_END_TARGETS}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    DEPENDS colour-transfer)
foreach(tests ${END_TO_END_TESTS})
    add_test(NAME end_to_end.${tests} COMMAND ${PROJECT_BINARY_DIR}/end-to-end/tests/${tests}_tests)
    set_tests_properties(end_to_end.${tests} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()

# The executable needs no DLL beside it.
find_program(MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump)
if(MINGW_OBJDUMP)
    add_test(NAME windows_executable_is_static
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/windows_imports_test.sh ${MINGW_OBJDUMP}
                     $<TARGET_FILE:colour-transfer>)
endif()

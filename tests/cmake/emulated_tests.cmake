# The tests of a Linux build for another processor, run under qemu-user (the `arm64` and `s390x`
# presets): every test program runs under qemu through CMake's emulator (qemu-run), and the
# process tests start the tool through the same script (COLOUR_TRANSFER_TOOL_LAUNCHER).
#
# The tests that cannot run under qemu, in one list: each the test program, a GoogleTest filter of
# its tests, and why. They are left out of the program's discovered tests, and each entry is a
# test of its own that prints its reason and is reported as skipped.
set(NOT_UNDER_QEMU
    "fault_tests|*|faults are injected with strace into the tool's system calls, or with descriptor limits: under qemu strace would trace the emulator's calls, not the tool's, and qemu and its launcher hold descriptors of their own"
    "signal_tests|WriteFault.ASignalJustAfterEachCallThatMakesOrNamesAFileLeavesNothingBehind:WriteFault.ASignalDuringTheWritesThroughALinkLeavesTheFileItLeadsToWhole|the signals are injected by strace at the tool's system calls, which under qemu are the emulator's"
    "protection_tests|Protections.ALinkPlantedAfterTheRunFoundNoOutputIsReplacedNotFollowed:Protections.ALinkChangedAfterTheRunOpenedTheFileItLedToNeverReachesTheNewFile|strace stops the tool at its openat calls, which under qemu are the emulator's"
    "clone_tests|Clone.AFailureAfterTheCloneLeavesNothingBehind:Clone.ATargetThatChangesSizeBeforeItsCloneIsFoundOut|strace injects the failed write and delays the clone at the tool's calls, which under qemu are the emulator's"
    "memory_tests|Memory.*:MemoryFault.TheCommandNeedsNoMemoryForTheImagesAndReportsAMaskItCannotHave|peak memory and address-space limits (RLIMIT_AS) measure qemu, whose own mappings and translated code dwarf the tool's few megabytes"
    "memory_tests|SourceReads.*|the reads of a run-length source are counted with strace, which under qemu would trace the emulator's calls"
    "verbose_tests|Verbose.EachLineIsOneWrite|the writes of a line are counted with strace, which under qemu would trace the emulator's calls"
    "unit_tests|RecordLimits.AnAllocationThatFailsIsReportedAsNotEnoughMemory|an address-space limit (RLIMIT_AS) low enough to make one allocation fail leaves qemu itself no room to run"
    "unit_tests|*ThreadChoice.ThreeBandsOnlyWhereTheWriteStreamBoundsTheRun*|the page-cache probe reads with RWF_NOWAIT, which qemu refuses (Operation not supported), so that inputs in memory are taken for inputs on the disk and the count of bands is theirs")

set(NOT_UNDER_QEMU_PROGRAMS)
foreach(entry IN LISTS NOT_UNDER_QEMU)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 program)
    list(GET fields 1 filter)
    list(GET fields 2 reason)
    list(APPEND NOT_UNDER_QEMU_PROGRAMS ${program})
    list(APPEND NOT_UNDER_QEMU_FILTER_${program} ${filter})
    add_test(NAME "not_under_qemu:${program}:${filter}"
             COMMAND sh -c "echo \"not run under qemu: $1\"; exit 77" sh "${reason}")
    set_tests_properties("not_under_qemu:${program}:${filter}" PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
list(REMOVE_DUPLICATES NOT_UNDER_QEMU_PROGRAMS)
foreach(program IN LISTS NOT_UNDER_QEMU_PROGRAMS)
    list(JOIN NOT_UNDER_QEMU_FILTER_${program} ":" patterns)
    list(APPEND DISCOVERY_OPTIONS_${program} TEST_FILTER "-${patterns}")
endforeach()

# The scripts that start a program of the build, and the C promises, which start themselves for
# each null pointer's row, start it through qemu-run.
set(LAUNCHED_TESTS readme_example readme_many_files library_promises)
if(COLOUR_TRANSFER_SHARED)
    list(APPEND LAUNCHED_TESTS library_promises_shared)
endif()
set_tests_properties(${LAUNCHED_TESTS} PROPERTIES
                     ENVIRONMENT COLOUR_TRANSFER_TOOL_LAUNCHER=${COLOUR_TRANSFER_QEMU_RUN})

# On s390x, the unit, stream and depth tests are enough: they read, paint and write every depth
# and layout, real-world files and every prefix of generated ones, through the module's code, which
# is where the byte order counts (the format is little-endian throughout, the machine big-endian).
# With them, the real-world files against ImageMagick and Pillow, which run on this machine, so that
# a byte-order mistake that the tests' own model (built for s390x too) made alike cannot hide.
# The process tests add the command's handling of files and signals, which byte order does not
# touch, and run on arm64. The `s390x` test preset runs the tests labelled byte-order.
foreach(program unit_tests stream_tests depth_tests bmpsuite_tests)
    list(APPEND DISCOVERY_OPTIONS_${program} PROPERTIES LABELS byte-order)
endforeach()

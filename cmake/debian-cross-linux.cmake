# Cross-building for Linux on another processor with Debian's cross compilers (g++-TRIPLET, whose
# libraries lie in /usr/TRIPLET), and running what is built under qemu-user (package qemu-user).
# Included by a toolchain file of one processor, which sets CROSS_TRIPLET, CROSS_PROCESSOR and
# CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ctest and gtest_discover_tests start the programs through qemu; CMakeLists.txt puts a script
# between, which gives qemu the target's loader and libraries (QEMU_LD_PREFIX).
find_program(CROSS_QEMU_LOADER NAMES ${CROSS_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(CROSS_QEMU_LOADER)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU_LOADER})
endif()

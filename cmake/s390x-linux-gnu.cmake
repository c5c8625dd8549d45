# Linux on IBM Z (s390x), big-endian, as no other machine that Debian builds for is: Debian's
# g++-s390x-linux-gnu, and qemu-s390x to run what is built.
set(CROSS_TRIPLET s390x-linux-gnu)
set(CROSS_PROCESSOR s390x)
set(CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)

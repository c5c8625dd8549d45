# Linux on arm64 (aarch64), whose char is unsigned: Debian's g++-aarch64-linux-gnu, and
# qemu-aarch64 to run what is built.
set(CROSS_TRIPLET aarch64-linux-gnu)
set(CROSS_PROCESSOR aarch64)
set(CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)

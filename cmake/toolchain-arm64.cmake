# 64-bit Arm (Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(VOK_CROSS_TRIPLE aarch64-linux-gnu)
set(VOK_CROSS_PROCESSOR aarch64)
set(VOK_CROSS_QEMU qemu-aarch64-static)
set(VOK_CROSS_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

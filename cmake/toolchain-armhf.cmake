# 32-bit Arm with hardware floating point (Debian armhf, ARMv7): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(VOK_CROSS_TRIPLE arm-linux-gnueabihf)
set(VOK_CROSS_PROCESSOR armv7l)
set(VOK_CROSS_QEMU qemu-arm-static)
set(VOK_CROSS_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

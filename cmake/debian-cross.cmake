# Cross-compiling on Debian with multiarch: the target's libraries and -dev packages are installed beside the
# host's (dpkg --add-architecture, then e.g. libssl-dev:arm64; scripts/setup does it). Included by the
# toolchain files, which set VOK_CROSS_TRIPLE, VOK_CROSS_PROCESSOR and VOK_CROSS_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VOK_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${VOK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VOK_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VOK_CROSS_TRIPLE})

# Headers and CMake package files come from the host's tree (multiarch puts the target's libraries under
# /usr/lib/<triple>); programs run during the build are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Without this pkg-config, and so FindOpenSSL, finds the host's libraries and the link fails.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VOK_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# CTest, and gtest_discover_tests when it lists a test program's cases, run the target's programs under
# qemu-user. A test program that starts another target program (its own binary, for the agent's child modes)
# needs binfmt_misc as well (scripts/test registers it).
find_program(VOK_CROSS_EMULATOR ${VOK_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VOK_CROSS_EMULATOR})

# The package's architecture is the target's, not what dpkg on the build machine prints.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VOK_CROSS_DEB_ARCH})

# Cross-build for 64-bit ARM devices with Debian's cross compiler and the
# arm64 development packages installed through multiarch
# (dpkg --add-architecture arm64; libsodium-dev:arm64 libjson-c-dev:arm64
# libicu-dev:arm64). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(UPDATER_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${UPDATER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATER_CROSS_TRIPLE}-g++)
# Multiarch: the arm64 libraries live in /usr/lib/aarch64-linux-gnu beside the
# host's, the headers in /usr/include (and /usr/include/aarch64-linux-gnu).
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config answers with the arm64 packages' .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATER_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Programs of the target run under qemu-user with the cross C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/${UPDATER_CROSS_TRIPLE})

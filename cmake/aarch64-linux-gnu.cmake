# Cross-build for 64-bit ARM devices with Debian's cross compiler (its own C
# and C++ libraries live in /usr/aarch64-linux-gnu) and a sysroot of the arm64
# library packages unpacked by packaging/cross-sysroot.sh (make cross does
# both). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#             -DUPDATER_CROSS_SYSROOT=BUILD_DIR/sysroot/root
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(UPDATER_CROSS_TRIPLE aarch64-linux-gnu)
# Compiler checks configure projects of their own: hand them the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATER_CROSS_SYSROOT)
if(NOT UPDATER_CROSS_SYSROOT)
    message(FATAL_ERROR "UPDATER_CROSS_SYSROOT is not set (make cross ARCH=arm64 makes one)")
endif()

set(CMAKE_C_COMPILER ${UPDATER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATER_CROSS_TRIPLE}-g++)
# The libraries lie in the sysroot's multiarch directories.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${UPDATER_CROSS_SYSROOT} /usr/${UPDATER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers from the sysroot's .pc files only, with the sysroot put
# in front of every directory (the host's /usr/include must never be used).
set(ENV{PKG_CONFIG_LIBDIR}
    ${UPDATER_CROSS_SYSROOT}/usr/lib/${UPDATER_CROSS_TRIPLE}/pkgconfig:${UPDATER_CROSS_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${UPDATER_CROSS_SYSROOT})
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} 1)
# Programs of the target run under qemu-user with the cross C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/${UPDATER_CROSS_TRIPLE})

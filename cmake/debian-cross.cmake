# SPDX-License-Identifier: ISC
# Common part of the toolchain files for Debian's cross compilers; the
# including file sets WANPROBE_CROSS_TRIPLE and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${WANPROBE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WANPROBE_CROSS_TRIPLE}-g++)
# A router SDK's sysroot with libubus, libubox and libuci goes in
# CMAKE_FIND_ROOT_PATH or CMAKE_SYSROOT; without one,
# -DWANPROBE_ROUTER_LIBS=SOURCES builds the router's own for the target.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${WANPROBE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Runs target programs on the build machine (Debian's qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${WANPROBE_CROSS_TRIPLE})

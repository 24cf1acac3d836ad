# SPDX-License-Identifier: ISC
# Little-endian 32-bit MIPS Linux with Debian's g++-mipsel-linux-gnu.
set(WANPROBE_CROSS_TRIPLE mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

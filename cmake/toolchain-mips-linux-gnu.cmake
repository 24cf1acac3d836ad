# SPDX-License-Identifier: ISC
# Big-endian 32-bit MIPS Linux with Debian's g++-mips-linux-gnu.
set(WANPROBE_CROSS_TRIPLE mips-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

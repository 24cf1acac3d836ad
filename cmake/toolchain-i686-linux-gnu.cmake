# SPDX-License-Identifier: ISC
# 32-bit x86 Linux with Debian's g++-i686-linux-gnu.
set(WANPROBE_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/${WANPROBE_CROSS_TRIPLE})

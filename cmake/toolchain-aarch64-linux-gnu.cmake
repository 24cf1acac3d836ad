# SPDX-License-Identifier: ISC
# 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
set(WANPROBE_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# SPDX-License-Identifier: ISC
# 32-bit ARM Linux (hard float) with Debian's g++-arm-linux-gnueabihf.
set(WANPROBE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

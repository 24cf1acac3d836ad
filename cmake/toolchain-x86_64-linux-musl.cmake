# SPDX-License-Identifier: ISC
# x86-64 Linux with musl, from Debian's musl-tools: the probe, the router's
# libraries and the simulated driver only (Debian has no C++ library for musl). C is
# compiled and linked by musl-gcc; C++ by g++ through the same specs, with
# no C++ library headers, against musl's headers and a folder that holds only
# the kernel's linux/, asm/ and asm-generic/ headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)

set(_kernel ${CMAKE_BINARY_DIR}/musl-kernel-headers)
file(MAKE_DIRECTORY ${_kernel})
foreach(_pair "linux;/usr/include/linux" "asm;/usr/include/x86_64-linux-gnu/asm" "asm-generic;/usr/include/asm-generic")
  list(GET _pair 0 _name)
  list(GET _pair 1 _target)
  if(NOT EXISTS ${_kernel}/${_name})
    file(CREATE_LINK ${_target} ${_kernel}/${_name} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_C_FLAGS_INIT "-isystem ${_kernel}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${_musl_specs} -nostdinc++ -isystem ${_kernel}")

# nothing of the machine's glibc world: compile checks compile, and the
# router's libraries are looked for only where musl's files are
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH /usr/lib/x86_64-linux-musl)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

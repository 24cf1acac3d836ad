# SPDX-License-Identifier: ISC
# One set of compiler flags for the probe and the simulated router.
option(WANPROBE_WERROR "Treat compiler warnings as errors (the test command turns it on)" OFF)
add_compile_options(-Wall -Wextra)
if(WANPROBE_WERROR)
  add_compile_options(-Werror)
endif()

# Code that ends up inside the probe: no C++ runtime, small.
set(WANPROBE_LEAN_FLAGS $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)

# Hardened as a router SDK builds its packages. Flags that the SDK or the
# user passes come first and are kept; where they choose an optimisation
# level, a stack protector, a fortify level, a RELRO form or lazy binding,
# theirs stands.
set(_user_cflags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
if(_user_cflags MATCHES "(^| )-O")
  # the build type's own level would come after theirs, and win
  foreach(_config DEBUG RELEASE MINSIZEREL RELWITHDEBINFO)
    foreach(_lang C CXX)
      string(REGEX REPLACE "(^| )-O[^ ]*" "" CMAKE_${_lang}_FLAGS_${_config} "${CMAKE_${_lang}_FLAGS_${_config}}")
    endforeach()
  endforeach()
endif()
if(NOT _user_cflags MATCHES "stack-protector")
  add_compile_options(-fstack-protector-strong)
endif()
if(NOT _user_cflags MATCHES "_FORTIFY_SOURCE")
  # the checks need the optimizer
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
# Some cross toolchains (Debian's MIPS, for one) mark a stack executable by
# default; nothing here runs code from the stack.
if(NOT "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}" MATCHES "execstack")
  add_link_options(-Wl,-z,noexecstack)
endif()
set(WANPROBE_HARDEN_LINK "")
set(_user_ldflags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
if(_user_ldflags MATCHES "lazy" AND NOT _user_ldflags MATCHES "relro")
  set(WANPROBE_HARDEN_LINK -Wl,-z,relro)
elseif(NOT _user_ldflags MATCHES "relro|lazy")
  set(WANPROBE_HARDEN_LINK -Wl,-z,relro,-z,now)
endif()
if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
  include(CheckPIESupported)
  check_pie_supported(OUTPUT_VARIABLE _pie_why LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

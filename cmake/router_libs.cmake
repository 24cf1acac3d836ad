# SPDX-License-Identifier: ISC
# The router's own libubox, libubus and libuci (with its ubus and uci
# commands, ubusd and netifd where the tests run here) built from their
# sources at the commits pinned here by the sub-build in router_libs/, once
# per build folder and processor, into router-libs/staging/usr inside it,
# as an SDK's staging folder holds them. The sources come from
# git.openwrt.org, or from WANPROBE_ROUTER_LIBS_FROM: a folder that holds,
# for each, a clone (libubox/) or a git bundle (libubox.bundle).
include_guard(GLOBAL)

# The pins, by when they stood: "current", the heads of 2026-02-13
# (libubox) and 2025-11-26 (ubus, uci), as routers built from current
# sources carry; "2019", the heads at the end of November 2019, the last
# before the bus header's C++ guards; "2017", the heads at the end of 2017,
# before libubox's list.h took __typeof__ for typeof. netifd, for the
# simulated router on the build machine only, stays at the last head whose
# PC test mode (DUMMY_MODE) builds here, of 2023-10-25: after, it lacks a
# function the device code calls until 2025, by when it needs ucode too.
set(WANPROBE_ROUTER_LIB_PINS
    # name  current                                  2019                                     2017
    "libubox 1aa36ee774c8db4d7a396903e0d2e1fb79ee8bf1 07413cce72e19520af55dfcbc765484f5ab41dd9 729f47fd5279f902986457682f8f166c324eafb5"
    "ubus 3cc98db1a422dcf560f2d6347fd410f17565a89d 2e051f62899666805d477830ef790e1149bc6a89 5f87f5480ebf004d735dbf44259d08cf8affd305"
    "uci 66127cd76c5d0bd46d5a90302cc6110f53a4e2f8 8dd50da20de0ece65118b2b4b71f8df8ac3a1f6d 25fd142c8dbed12354f544acbe08b3bf71075e53"
    "netifd 5c2e5d5ea4e0dd9a0ed66154d818b96bf81664f4 5c2e5d5ea4e0dd9a0ed66154d818b96bf81664f4 5c2e5d5ea4e0dd9a0ed66154d818b96bf81664f4")
set(WANPROBE_ROUTER_LIBS_AS_OF current CACHE STRING "The router's libraries as they stood: current, 2019 or 2017")
set_property(CACHE WANPROBE_ROUTER_LIBS_AS_OF PROPERTY STRINGS current 2019 2017)
set(_router_libs_column name current 2019 2017)
list(FIND _router_libs_column "${WANPROBE_ROUTER_LIBS_AS_OF}" _router_libs_column)
if(_router_libs_column LESS 1)
  message(FATAL_ERROR "WANPROBE_ROUTER_LIBS_AS_OF must be current, 2019 or 2017, not '${WANPROBE_ROUTER_LIBS_AS_OF}'")
endif()
# a replay's: NAME=COMMIT for those a router's packages name instead
set(WANPROBE_ROUTER_LIB_COMMITS "" CACHE STRING "Commits instead of the pins, as libubox=COMMIT;ubus=COMMIT;uci=COMMIT")
set(WANPROBE_ROUTER_LIBS_FROM "$ENV{WANPROBE_ROUTER_LIBS_FROM}"
    CACHE PATH "A folder of clones or git bundles of libubox, ubus, uci and netifd (default: git.openwrt.org)")
# a folder first configured without it takes the environment's later
if(NOT WANPROBE_ROUTER_LIBS_FROM AND NOT "$ENV{WANPROBE_ROUTER_LIBS_FROM}" STREQUAL "")
  set_property(CACHE WANPROBE_ROUTER_LIBS_FROM PROPERTY VALUE "$ENV{WANPROBE_ROUTER_LIBS_FROM}")
endif()

# PINS for the sub-build: name|where from|commit; empty when a library
# cannot be had (netifd, only asked for where WITH_NETIFD, can be missing).
function(_router_libs_pins with_netifd out_var)
  set(_pins "")
  foreach(_row ${WANPROBE_ROUTER_LIB_PINS})
    string(REPLACE " " ";" _row "${_row}")
    list(GET _row 0 _name)
    list(GET _row ${_router_libs_column} _commit)
    if(";${WANPROBE_ROUTER_LIB_COMMITS};" MATCHES ";${_name}=([0-9a-f]+);")
      set(_commit ${CMAKE_MATCH_1})
    endif()
    set(_from "https://git.openwrt.org/project/${_name}.git")
    if(WANPROBE_ROUTER_LIBS_FROM)
      set(_from "${WANPROBE_ROUTER_LIBS_FROM}/${_name}.bundle")
      if(NOT EXISTS "${_from}")
        set(_from "${WANPROBE_ROUTER_LIBS_FROM}/${_name}")
      endif()
    endif()
    if(NOT with_netifd AND _name STREQUAL "netifd")
      continue()
    elseif(NOT _from MATCHES "^https:" AND NOT EXISTS "${_from}")
      message(STATUS "wanprobe: no ${_name}.bundle or ${_name}/ in ${WANPROBE_ROUTER_LIBS_FROM}")
      if(NOT _name STREQUAL "netifd")
        set(${out_var} "" PARENT_SCOPE)
        return()
      endif()
    else()
      list(APPEND _pins "${_name}|${_from}|${_commit}")
    endif()
  endforeach()
  set(${out_var} "${_pins}" PARENT_SCOPE)
endfunction()

# cmake with ARGN, its output into the build log; sets _rc in the caller.
macro(_router_libs_run)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
  file(APPEND "${_root}/build.log" "${_out}")
endmacro()

# Builds what is missing; sets WANPROBE_ROUTER_PREFIX and
# WANPROBE_ROUTER_LIBS_BUILT in the caller. ALONE: the libraries only, no
# commands and nothing of JSON, as for a router binary. STATIC: libubus as
# an archive too. DAEMONS: ubusd, static. The sanitizers' and fuzzers'
# flags go into the libraries, so that a fault inside them shows.
function(wanprobe_router_libs_from_sources alone static daemons)
  set(_root "${CMAKE_BINARY_DIR}/router-libs")
  set(WANPROBE_ROUTER_PREFIX "${_root}/staging/usr" PARENT_SCOPE)
  set(WANPROBE_ROUTER_LIBS_BUILT FALSE PARENT_SCOPE)
  set(_flags "")
  if(WANPROBE_SANITIZE OR WANPROBE_FUZZ)
    # but for alignment: libubox's JSON printing (blobmsg_json.c, which the
    # ubus command uses, not the probe) reads 64-bit numbers unaligned
    set(_flags "-fsanitize=address,undefined -fno-sanitize=alignment -fno-omit-frame-pointer -fno-sanitize-recover=all")
  endif()
  if(WANPROBE_FUZZ)
    string(PREPEND _flags "-fsanitize=fuzzer-no-link -g ")
  endif()
  find_package(Git QUIET)
  if(NOT GIT_EXECUTABLE)
    message(STATUS "wanprobe: git not found, so the libraries cannot be fetched (Debian: git)")
    return()
  endif()
  if(NOT alone)
    set(_with_netifd TRUE)
  endif()
  _router_libs_pins("${_with_netifd}" _pins)
  if(NOT _pins)
    return()
  endif()
  set(_compiler "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}")
  if(CMAKE_TOOLCHAIN_FILE)
    # a relative one as CMake took it: from the build folder, else the sources
    get_filename_component(_toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
    if(NOT EXISTS "${_toolchain}")
      get_filename_component(_toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    endif()
    set(_compiler "-DCMAKE_TOOLCHAIN_FILE=${_toolchain}")
  endif()
  set(_config "")
  foreach(_v "PINS;${_pins}" "PREFIX;${_root}/staging/usr" "FLAGS;${_flags}" "COMPILER;${_compiler}" "ALONE;${alone}"
          "STATIC;${static}" "DAEMONS;${daemons}" "JSONC_LIBRARY;${JSONC_LIBRARY}" "JSONC_INCLUDE_DIR;${JSONC_INCLUDE_DIR}")
    list(POP_FRONT _v _name)
    string(APPEND _config "set(${_name} \"${_v}\")\n")
  endforeach()
  file(MAKE_DIRECTORY "${_root}")
  file(LOCK "${_root}/.lock" GUARD FUNCTION TIMEOUT 600)
  set(_have "")
  if(EXISTS "${_root}/config.cmake")
    file(READ "${_root}/config.cmake" _have)
  endif()
  if(NOT _have STREQUAL _config)
    # what the folder's last configuration built goes whole
    file(REMOVE_RECURSE "${_root}/staging" "${_root}/build")
    file(WRITE "${_root}/config.cmake" "${_config}")
  endif()
  set(_when "as of ${WANPROBE_ROUTER_LIBS_AS_OF}")
  if(WANPROBE_ROUTER_LIB_COMMITS)
    set(_when "at ${WANPROBE_ROUTER_LIB_COMMITS}")
  endif()
  message(STATUS "wanprobe: the router's libraries ${_when}, in ${_root}")
  file(WRITE "${_root}/build.log" "")
  _router_libs_run(-G ${CMAKE_GENERATOR} -S "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/router_libs" -B "${_root}/build"
                   "-DCONFIG=${_root}/config.cmake")
  if(_rc EQUAL 0)
    _router_libs_run(--build "${_root}/build")
  endif()
  if(NOT _rc EQUAL 0)
    message(STATUS "wanprobe: the router's libraries did not build from their sources (${_root}/build.log)")
    return()
  endif()
  set(WANPROBE_ROUTER_LIBS_BUILT TRUE PARENT_SCOPE)
  set(_rc 1)
  if(_pins MATCHES "(^|;)netifd[|]")
    _router_libs_run(--build "${_root}/build" --target netifd)
  endif()
  if(NOT alone AND NOT _rc EQUAL 0)
    # the replays that need it say so; the rest go on
    message(STATUS "wanprobe: without the router's netifd (${_root}/build.log), its scenarios are not played")
  endif()
endfunction()

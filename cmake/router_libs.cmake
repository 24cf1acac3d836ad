# SPDX-License-Identifier: ISC
# The router's own libubox, libubus and libuci, with the router's ubus and
# uci commands, built from their sources at the commits pinned here, once
# per build folder and processor, into router-libs/staging/usr inside it,
# as an SDK's staging folder holds them. The sources
# come from their upstream addresses, or from WANPROBE_ROUTER_LIBS_FROM: a
# folder that holds, for each, a clone (libubox/) or a git bundle
# (libubox.bundle). Their own files are not edited: their -Werror is turned
# off from outside, and what is not needed is not built.
include_guard(GLOBAL)

# name|upstream address|pinned commit, by date: "current", the heads of
# 2026-02-13 (libubox) and 2025-11-26 (ubus, uci), as routers built from
# current sources carry; "2019", the heads at the end of November 2019, the
# last before the bus header's C++ guards; "2017", the heads at the end of
# 2017, before libubox's list.h took __typeof__ for typeof.
set(WANPROBE_ROUTER_LIB_PINS_current
    "libubox|https://git.openwrt.org/project/libubox.git|1aa36ee774c8db4d7a396903e0d2e1fb79ee8bf1"
    "ubus|https://git.openwrt.org/project/ubus.git|3cc98db1a422dcf560f2d6347fd410f17565a89d"
    "uci|https://git.openwrt.org/project/uci.git|66127cd76c5d0bd46d5a90302cc6110f53a4e2f8")
set(WANPROBE_ROUTER_LIB_PINS_2019
    "libubox|https://git.openwrt.org/project/libubox.git|07413cce72e19520af55dfcbc765484f5ab41dd9"
    "ubus|https://git.openwrt.org/project/ubus.git|2e051f62899666805d477830ef790e1149bc6a89"
    "uci|https://git.openwrt.org/project/uci.git|8dd50da20de0ece65118b2b4b71f8df8ac3a1f6d")
set(WANPROBE_ROUTER_LIB_PINS_2017
    "libubox|https://git.openwrt.org/project/libubox.git|729f47fd5279f902986457682f8f166c324eafb5"
    "ubus|https://git.openwrt.org/project/ubus.git|5f87f5480ebf004d735dbf44259d08cf8affd305"
    "uci|https://git.openwrt.org/project/uci.git|25fd142c8dbed12354f544acbe08b3bf71075e53")
# The router's interface service, for the simulated router's replays on the
# build machine only: its PC test mode (DUMMY_MODE) builds here until
# 2023-10-25 (after, it lacks a function the device code calls until 2025,
# by when it needs ucode and udebug too); this is that last head.
set(WANPROBE_ROUTER_NETIFD_PIN "netifd|https://git.openwrt.org/project/netifd.git|5c2e5d5ea4e0dd9a0ed66154d818b96bf81664f4")
set(WANPROBE_ROUTER_LIBS_AS_OF current CACHE STRING "The router's libraries as they stood: current, 2019 or 2017")
set_property(CACHE WANPROBE_ROUTER_LIBS_AS_OF PROPERTY STRINGS current 2019 2017)
if(NOT DEFINED WANPROBE_ROUTER_LIB_PINS_${WANPROBE_ROUTER_LIBS_AS_OF})
  message(FATAL_ERROR "WANPROBE_ROUTER_LIBS_AS_OF must be current, 2019 or 2017, not '${WANPROBE_ROUTER_LIBS_AS_OF}'")
endif()

set(WANPROBE_ROUTER_LIBS_FROM "$ENV{WANPROBE_ROUTER_LIBS_FROM}"
    CACHE PATH "A folder of clones or git bundles of libubox, ubus and uci (default: their upstream addresses)")
# a folder first configured without it takes the environment's later
if(NOT WANPROBE_ROUTER_LIBS_FROM AND NOT "$ENV{WANPROBE_ROUTER_LIBS_FROM}" STREQUAL "")
  set_property(CACHE WANPROBE_ROUTER_LIBS_FROM PROPERTY VALUE "$ENV{WANPROBE_ROUTER_LIBS_FROM}")
endif()

# Where one's sources come from: the local folder's bundle or clone, or
# upstream. Empty when the local folder lacks it.
function(_router_lib_origin name url out_var)
  set(${out_var} "${url}" PARENT_SCOPE)
  if(WANPROBE_ROUTER_LIBS_FROM)
    if(EXISTS "${WANPROBE_ROUTER_LIBS_FROM}/${name}.bundle")
      set(${out_var} "${WANPROBE_ROUTER_LIBS_FROM}/${name}.bundle" PARENT_SCOPE)
    elseif(IS_DIRECTORY "${WANPROBE_ROUTER_LIBS_FROM}/${name}")
      set(${out_var} "${WANPROBE_ROUTER_LIBS_FROM}/${name}" PARENT_SCOPE)
    else()
      message(STATUS "wanprobe: no ${name}.bundle or ${name}/ in ${WANPROBE_ROUTER_LIBS_FROM}")
      set(${out_var} "" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The sources of one, at its pinned commit, in DIR; made in a temporary
# folder and renamed into place whole. Sets ok_var.
function(_router_lib_source name url commit dir ok_var)
  set(${ok_var} FALSE PARENT_SCOPE)
  if(EXISTS "${dir}/.wanprobe-commit")
    file(READ "${dir}/.wanprobe-commit" _have)
    if(_have STREQUAL commit)
      set(${ok_var} TRUE PARENT_SCOPE)
      return()
    endif()
  endif()
  _router_lib_origin(${name} "${url}" _from)
  if(NOT _from)
    return()
  endif()
  find_package(Git QUIET)
  if(NOT GIT_EXECUTABLE)
    message(STATUS "wanprobe: git not found, so ${name} cannot be fetched (Debian: git)")
    return()
  endif()
  set(_tmp "${dir}.tmp")
  file(REMOVE_RECURSE "${_tmp}" "${dir}")
  execute_process(COMMAND ${GIT_EXECUTABLE} clone -q --no-checkout "${_from}" "${_tmp}" RESULT_VARIABLE _rc
                  OUTPUT_QUIET ERROR_VARIABLE _err)
  if(_rc EQUAL 0)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${_tmp}" -c advice.detachedHead=false checkout -q "${commit}"
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  endif()
  if(NOT _rc EQUAL 0)
    string(STRIP "${_err}" _err)
    message(STATUS "wanprobe: ${name} at ${commit} not had from ${_from}: ${_err}")
    file(REMOVE_RECURSE "${_tmp}")
    return()
  endif()
  file(WRITE "${_tmp}/.wanprobe-commit" "${commit}")
  file(RENAME "${_tmp}" "${dir}")
  set(${ok_var} TRUE PARENT_SCOPE)
endfunction()

# The configure arguments every one takes: the compiler or toolchain, the
# flags, no -Werror, nothing optional.
function(_router_lib_common_args prefix flags out_var)
  set(_args -G "${CMAKE_GENERATOR}" -DCMAKE_BUILD_TYPE=MinSizeRel
            "-DCMAKE_PROJECT_INCLUDE=${PROJECT_SOURCE_DIR}/cmake/router_libs_no_werror.cmake"
            "-DCMAKE_INSTALL_PREFIX=${prefix}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_INSTALL_RPATH=${prefix}/lib"
            -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTS=OFF -DUNIT_TESTING=OFF)
  if(CMAKE_TOOLCHAIN_FILE)
    # a relative one as CMake took it: from the build folder, else the sources
    set(_toolchain "${CMAKE_TOOLCHAIN_FILE}")
    if(NOT IS_ABSOLUTE "${_toolchain}")
      if(EXISTS "${CMAKE_BINARY_DIR}/${_toolchain}")
        set(_toolchain "${CMAKE_BINARY_DIR}/${_toolchain}")
      else()
        set(_toolchain "${CMAKE_SOURCE_DIR}/${_toolchain}")
      endif()
    endif()
    list(APPEND _args "-DCMAKE_TOOLCHAIN_FILE=${_toolchain}")
  else()
    list(APPEND _args "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}")
  endif()
  if(flags)
    list(APPEND _args "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
         "-DCMAKE_SHARED_LINKER_FLAGS=${flags}")
  endif()
  set(${out_var} "${_args}" PARENT_SCOPE)
endfunction()

# With the libraries alone: each one's targets, and where its siblings are,
# so that nothing looks for json-c or for the commands' libraries.
function(_router_lib_alone_args name prefix static daemons root out_targets out_args)
  set(_none "${root}/none") # a path that does not exist: "not found"
  set(_lib "${prefix}/lib")
  set(_ubox "${_lib}/libubox.so")
  if(static)
    set(_ubox "${_lib}/libubox.a")
  endif()
  if(name STREQUAL "libubox" AND JSONC_LIBRARY)
    # with its JSON part, for the bus daemon and the simulated router's JSON
    set(_targets ubox ubox-static blobmsg_json-static)
    set(_args "-Djson=${JSONC_LIBRARY}")
  elseif(name STREQUAL "libubox")
    set(_targets ubox ubox-static)
    set(_args "-Djson=${_none}")
  elseif(name STREQUAL "ubus")
    set(_targets ubus)
    if(CMAKE_GENERATOR MATCHES "Ninja")
      # to Ninja "ubus" is also the command's file, which needs JSON
      set(_targets libubus.so)
      if(static)
        set(_targets libubus.a)
      endif()
    endif()
    # the commands' libraries, never linked here, only named
    set(_args "-Dubox_library=${_ubox}" "-Dubox_include_dir=${prefix}/include" "-Dblob_library=${_ubox}"
              "-Djson=${_ubox}")
    if(static)
      list(APPEND _args -DBUILD_STATIC=ON)
    endif()
    if(daemons)
      # the daemon, static, on libubox's JSON part and json-c
      list(APPEND _targets ubusd)
      list(APPEND _args "-Dblob_library=${_lib}/libblobmsg_json.a" "-Djson=${JSONC_LIBRARY}"
           "-DCMAKE_EXE_LINKER_FLAGS=-static")
    endif()
  elseif(name STREQUAL "uci")
    set(_targets uci uci-static)
    if(CMAKE_GENERATOR MATCHES "Ninja")
      # to Ninja "uci" is also the command's file
      set(_targets libuci.so libuci.a)
    endif()
    set(_args "-Dubox=${_lib}/libubox.so" "-Dubox-static=${_lib}/libubox.a" "-Dubox_include_dir=${prefix}/include")
  endif()
  set(${out_targets} "${_targets}" PARENT_SCOPE)
  set(${out_args} "${_args}" PARENT_SCOPE)
endfunction()

# The libraries alone into the prefix: their headers and their files, as
# their own install puts them.
function(_router_lib_copy name src build prefix)
  if(name STREQUAL "libubox")
    file(GLOB _headers "${src}/*.h")
    file(COPY ${_headers} DESTINATION "${prefix}/include/libubox")
  elseif(name STREQUAL "ubus")
    file(COPY "${src}/libubus.h" "${src}/ubusmsg.h" "${src}/ubus_common.h" DESTINATION "${prefix}/include")
  else()
    # uci_config.h is made in the sources or, later, in the build
    file(GLOB _made "${src}/uci_config.h" "${build}/uci_config.h")
    file(COPY "${src}/uci.h" "${src}/uci_blob.h" "${src}/ucimap.h" ${_made} DESTINATION "${prefix}/include")
  endif()
  file(GLOB _libs "${build}/lib*.so*" "${build}/lib*.a")
  file(COPY ${_libs} DESTINATION "${prefix}/lib")
  if(EXISTS "${build}/ubusd")
    file(COPY "${build}/ubusd" DESTINATION "${prefix}/sbin")
  endif()
endfunction()

# One project configured, built and installed into the prefix; its log in
# the build folder. Sets ok_var.
function(_router_lib_build name src prefix flags alone static daemons ok_var)
  set(_root "${CMAKE_BINARY_DIR}/router-libs")
  set(_b "${_root}/build/${name}")
  set(_log "${_root}/${name}.log")
  _router_lib_common_args("${prefix}" "${flags}" _args)
  set(_env)
  set(_build "--build;${_b}")
  set(_install "--install;${_b}")
  if(alone)
    _router_lib_alone_args(${name} "${prefix}" "${static}" "${daemons}" "${_root}" _targets _alone)
    list(APPEND _args ${_alone})
    # libubox asks pkg-config for json-c, which it uses only in what is not
    # built here, or for the daemon: the json-c given
    set(_env ${CMAKE_COMMAND} -E env "PKG_CONFIG_LIBDIR=${_root}/no-json-c" PKG_CONFIG_PATH=)
    set(_cflags "")
    if(JSONC_INCLUDE_DIR)
      set(_cflags "-I${JSONC_INCLUDE_DIR}/json-c")
    endif()
    file(WRITE "${_root}/no-json-c/json-c.pc" "Name: json-c\nDescription: none\nVersion: 0\nCflags: ${_cflags}\nLibs:\n")
    set(_build "--build;${_b};--target;${_targets}")
    set(_install "")
  endif()
  if(name STREQUAL "netifd")
    # its test mode, which touches no interface; its header script is run
    # from the build folder
    list(APPEND _args -DDUMMY_MODE=1 "-DCMAKE_C_FLAGS=${flags} -I${prefix}/include")
    file(COPY "${src}/make_ethtool_modes_h.sh" DESTINATION "${_b}")
  endif()
  file(WRITE "${_log}" "")
  set(_rc 0)
  foreach(_step "-S;${src};-B;${_b};${_args}" "${_build}" "${_install}")
    if(_rc EQUAL 0 AND _step)
      execute_process(COMMAND ${_env} ${CMAKE_COMMAND} ${_step} OUTPUT_VARIABLE _out ERROR_VARIABLE _out
                      RESULT_VARIABLE _rc)
      file(APPEND "${_log}" "${_out}")
    endif()
  endforeach()
  if(_rc EQUAL 0 AND alone)
    _router_lib_copy(${name} "${src}" "${_b}" "${prefix}")
  endif()
  if(_rc EQUAL 0 AND name STREQUAL "netifd")
    # where a router keeps them: what protocol handlers source
    file(COPY "${src}/scripts/netifd-proto.sh" "${src}/scripts/utils.sh" DESTINATION "${prefix}/lib/netifd")
  endif()
  if(_rc EQUAL 0)
    set(${ok_var} TRUE PARENT_SCOPE)
  else()
    message(STATUS "wanprobe: ${name} did not build from its sources (${_log})")
    set(${ok_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Fetches and builds what is missing; sets WANPROBE_ROUTER_PREFIX and
# WANPROBE_ROUTER_LIBS_BUILT in the caller. ALONE: the libraries only, no
# commands and nothing of JSON, as for a router binary. STATIC: libubus as
# an archive too. The sanitizers' flags go into the libraries, so that a
# fault inside them shows; the fuzzers' flags likewise.
function(wanprobe_router_libs_from_sources alone static daemons)
  set(_root "${CMAKE_BINARY_DIR}/router-libs")
  set(_prefix "${_root}/staging/usr")
  set(_flags "")
  if(WANPROBE_SANITIZE)
    # but for alignment: libubox's JSON printing (blobmsg_json.c, which the
    # ubus command uses, not the probe) reads 64-bit numbers unaligned
    set(_flags "-fsanitize=address,undefined -fno-sanitize=alignment -fno-omit-frame-pointer -fno-sanitize-recover=all")
  endif()
  if(WANPROBE_FUZZ)
    # the fuzzers' coverage reaches inside them
    set(_flags "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=alignment -fno-omit-frame-pointer "
               "-fno-sanitize-recover=all -g")
    string(CONCAT _flags ${_flags})
  endif()
  file(MAKE_DIRECTORY "${_root}")
  file(LOCK "${_root}/.lock" GUARD FUNCTION TIMEOUT 600)
  set(WANPROBE_ROUTER_LIBS_BUILT FALSE PARENT_SCOPE)
  set(WANPROBE_ROUTER_PREFIX "${_prefix}" PARENT_SCOPE)
  set(_pins ${WANPROBE_ROUTER_LIB_PINS_${WANPROBE_ROUTER_LIBS_AS_OF}})
  if(NOT alone)
    list(APPEND _pins "${WANPROBE_ROUTER_NETIFD_PIN}")
  endif()
  string(SHA256 _want "${_pins}|${_flags}|${CMAKE_C_COMPILER}|${CMAKE_TOOLCHAIN_FILE}|${alone}|${static}|${daemons}|${JSONC_LIBRARY}")
  if(EXISTS "${_prefix}/.wanprobe-built")
    file(READ "${_prefix}/.wanprobe-built" _have)
    if(_have STREQUAL _want)
      set(WANPROBE_ROUTER_LIBS_BUILT TRUE PARENT_SCOPE)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE "${_root}/staging" "${_root}/root" "${_root}/build")
  foreach(_pin ${_pins})
    string(REPLACE "|" ";" _pin "${_pin}")
    list(GET _pin 0 _name)
    list(GET _pin 1 _url)
    list(GET _pin 2 _commit)
    _router_lib_source(${_name} "${_url}" ${_commit} "${_root}/src/${_name}" _ok)
    if(_ok)
      message(STATUS "wanprobe: building ${_name} at ${_commit} (${WANPROBE_ROUTER_LIBS_AS_OF})")
      _router_lib_build(${_name} "${_root}/src/${_name}" "${_prefix}" "${_flags}" "${alone}" "${static}" "${daemons}"
                        _ok)
    endif()
    if(NOT _ok AND _name STREQUAL "netifd")
      # the replays that need it say so; the rest go on
      message(STATUS "wanprobe: without the router's netifd, its scenarios are not played")
    elseif(NOT _ok)
      return()
    endif()
  endforeach()
  file(WRITE "${_prefix}/.wanprobe-built" "${_want}")
  set(WANPROBE_ROUTER_LIBS_BUILT TRUE PARENT_SCOPE)
endfunction()

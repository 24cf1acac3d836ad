# SPDX-License-Identifier: ISC
# The router's own libubox, libubus and libuci, with the router's ubus and
# uci commands, built from their sources at the commits pinned here, once
# per build folder, into router-libs/ inside it. The sources come from
# their upstream addresses, or from WANPROBE_ROUTER_LIBS_FROM: a folder
# that holds, for each, a clone (libubox/) or a git bundle (libubox.bundle).
# Their own files are not edited: their -Werror is turned off from outside.
include_guard(GLOBAL)

# name, upstream address, pinned commit: the heads of 2026-02-13 (libubox)
# and 2025-11-26 (ubus, uci), as routers built from current sources carry
set(WANPROBE_ROUTER_LIB_PINS
    "libubox|https://git.openwrt.org/project/libubox.git|1aa36ee774c8db4d7a396903e0d2e1fb79ee8bf1"
    "ubus|https://git.openwrt.org/project/ubus.git|3cc98db1a422dcf560f2d6347fd410f17565a89d"
    "uci|https://git.openwrt.org/project/uci.git|66127cd76c5d0bd46d5a90302cc6110f53a4e2f8")
set(WANPROBE_ROUTER_LIBS_FROM "$ENV{WANPROBE_ROUTER_LIBS_FROM}"
    CACHE PATH "A folder of clones or git bundles of libubox, ubus and uci (default: their upstream addresses)")
# a folder first configured without it takes the environment's later
if(NOT WANPROBE_ROUTER_LIBS_FROM AND NOT "$ENV{WANPROBE_ROUTER_LIBS_FROM}" STREQUAL "")
  set_property(CACHE WANPROBE_ROUTER_LIBS_FROM PROPERTY VALUE "$ENV{WANPROBE_ROUTER_LIBS_FROM}")
endif()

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
  set(_from "${url}")
  if(WANPROBE_ROUTER_LIBS_FROM)
    if(EXISTS "${WANPROBE_ROUTER_LIBS_FROM}/${name}.bundle")
      set(_from "${WANPROBE_ROUTER_LIBS_FROM}/${name}.bundle")
    elseif(IS_DIRECTORY "${WANPROBE_ROUTER_LIBS_FROM}/${name}")
      set(_from "${WANPROBE_ROUTER_LIBS_FROM}/${name}")
    else()
      message(STATUS "wanprobe: no ${name}.bundle or ${name}/ in ${WANPROBE_ROUTER_LIBS_FROM}")
      return()
    endif()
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

# One project configured, built and installed into the prefix; its log in
# the build folder. Sets ok_var.
function(_router_lib_build name src prefix flags ok_var)
  set(_b "${CMAKE_BINARY_DIR}/router-libs/build/${name}")
  set(_log "${CMAKE_BINARY_DIR}/router-libs/${name}.log")
  set(_configure
      -S "${src}" -B "${_b}" -G "${CMAKE_GENERATOR}" "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}" "-DCMAKE_C_FLAGS=${flags}"
      "-DCMAKE_EXE_LINKER_FLAGS=${flags}" "-DCMAKE_SHARED_LINKER_FLAGS=${flags}" -DCMAKE_BUILD_TYPE=MinSizeRel
      "-DCMAKE_PROJECT_INCLUDE=${PROJECT_SOURCE_DIR}/cmake/router_libs_no_werror.cmake"
      "-DCMAKE_INSTALL_PREFIX=${prefix}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_INSTALL_RPATH=${prefix}/lib"
      -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTS=OFF -DUNIT_TESTING=OFF)
  file(WRITE "${_log}" "")
  set(_rc 0)
  foreach(_step "${_configure}" "--build;${_b}" "--install;${_b}")
    if(_rc EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} ${_step} OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
      file(APPEND "${_log}" "${_out}")
    endif()
  endforeach()
  if(_rc EQUAL 0)
    set(${ok_var} TRUE PARENT_SCOPE)
  else()
    message(STATUS "wanprobe: ${name} did not build from its sources (${_log})")
    set(${ok_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Fetches and builds what is missing; sets WANPROBE_ROUTER_PREFIX and
# WANPROBE_ROUTER_LIBS_BUILT in the caller. The sanitizers' flags go into
# the libraries too, so that a fault inside them shows.
function(wanprobe_router_libs_from_sources)
  set(_root "${CMAKE_BINARY_DIR}/router-libs")
  set(_prefix "${_root}/root")
  set(_flags "")
  if(WANPROBE_SANITIZE)
    # but for alignment: libubox's JSON printing (blobmsg_json.c, which the
    # ubus command uses, not the probe) reads 64-bit numbers unaligned
    set(_flags "-fsanitize=address,undefined -fno-sanitize=alignment -fno-omit-frame-pointer -fno-sanitize-recover=all")
  endif()
  file(MAKE_DIRECTORY "${_root}")
  file(LOCK "${_root}/.lock" GUARD FUNCTION TIMEOUT 600)
  set(WANPROBE_ROUTER_LIBS_BUILT FALSE PARENT_SCOPE)
  set(WANPROBE_ROUTER_PREFIX "${_prefix}" PARENT_SCOPE)
  string(SHA256 _want "${WANPROBE_ROUTER_LIB_PINS}|${_flags}|${CMAKE_C_COMPILER}")
  if(EXISTS "${_prefix}/.wanprobe-built")
    file(READ "${_prefix}/.wanprobe-built" _have)
    if(_have STREQUAL _want)
      set(WANPROBE_ROUTER_LIBS_BUILT TRUE PARENT_SCOPE)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE "${_prefix}" "${_root}/build")
  foreach(_pin ${WANPROBE_ROUTER_LIB_PINS})
    string(REPLACE "|" ";" _pin "${_pin}")
    list(GET _pin 0 _name)
    list(GET _pin 1 _url)
    list(GET _pin 2 _commit)
    _router_lib_source(${_name} "${_url}" ${_commit} "${_root}/src/${_name}" _ok)
    if(_ok)
      _router_lib_build(${_name} "${_root}/src/${_name}" "${_prefix}" "${_flags}" _ok)
    endif()
    if(NOT _ok)
      return()
    endif()
  endforeach()
  file(WRITE "${_prefix}/.wanprobe-built" "${_want}")
  set(WANPROBE_ROUTER_LIBS_BUILT TRUE PARENT_SCOPE)
endfunction()

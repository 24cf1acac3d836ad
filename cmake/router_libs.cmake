# SPDX-License-Identifier: ISC
# The router's libubus, libubox and libuci: found (an SDK's staging folder
# through CMAKE_PREFIX_PATH, a toolchain's find root or a sysroot), or built
# from their pinned sources into router-libs/staging/usr by the sub-build in
# router_libs/. Defines router::ubus, ::ubox, ::uci, ::blobmsg_json (where
# libubox's JSON part is), WANPROBE_ROUTER_PREFIX, _INCLUDE_DIR, _TOOLS_DIR
# (the ubus and uci commands), _UBUSD and _NETIFD (empty where none).
string(TOUPPER "${WANPROBE_ROUTER_LIBS}" _router_libs)
if(NOT _router_libs MATCHES "^(AUTO|FOUND|SOURCES)$")
  message(FATAL_ERROR "WANPROBE_ROUTER_LIBS must be AUTO, FOUND or SOURCES, not '${WANPROBE_ROUTER_LIBS}'")
endif()
set(WANPROBE_ROUTER_LIBS_AS_OF current CACHE STRING "The router's libraries as they stood: current, 2019 or 2017")
set_property(CACHE WANPROBE_ROUTER_LIBS_AS_OF PROPERTY STRINGS current 2019 2017)
# a replay's: NAME=COMMIT for those a router's packages name instead
set(WANPROBE_ROUTER_LIB_COMMITS "" CACHE STRING "Commits instead of the pins, as libubox=COMMIT;ubus=COMMIT;uci=COMMIT")
set(WANPROBE_ROUTER_LIBS_FROM "$ENV{WANPROBE_ROUTER_LIBS_FROM}"
    CACHE PATH "A folder of clones or git bundles of libubox, ubus, uci and netifd (default: git.openwrt.org)")
if(NOT WANPROBE_ROUTER_LIBS_FROM) # a folder first configured without it takes the environment's later
  set_property(CACHE WANPROBE_ROUTER_LIBS_FROM PROPERTY VALUE "$ENV{WANPROBE_ROUTER_LIBS_FROM}")
endif()
# a probe linked with -static takes the libraries' archives
set(_static FALSE)
set(_suffix .so)
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
  set(_static TRUE)
  set(_suffix .a)
endif()
# json-c, for libubox's JSON part where the simulated router is built
if((WANPROBE_TESTS AND NOT WANPROBE_TARGET_ONLY) OR WANPROBE_FUZZ)
  find_path(JSONC_INCLUDE_DIR json-c/json.h)
  find_library(JSONC_LIBRARY json-c)
endif()
string(CONCAT _point_at "Point CMAKE_PREFIX_PATH, or a toolchain's CMAKE_FIND_ROOT_PATH or CMAKE_SYSROOT, at the "
              "router SDK's staging folder that holds libubus, libubox and libuci with their headers")

# The sub-build's settings, as a file of set() lines, in VAR. ALONE: no
# commands and nothing of JSON, as for a router binary; DAEMONS: ubusd,
# static; for a static probe, libubus as an archive too. The sanitizers'
# and fuzzers' flags go into the libraries too, so that a fault shows.
function(_router_libs_settings var alone daemons)
  get_property(_as_of CACHE WANPROBE_ROUTER_LIBS_AS_OF PROPERTY STRINGS)
  if(NOT WANPROBE_ROUTER_LIBS_AS_OF IN_LIST _as_of)
    list(JOIN _as_of ", " _as_of)
    message(FATAL_ERROR "WANPROBE_ROUTER_LIBS_AS_OF must be one of ${_as_of}, not '${WANPROBE_ROUTER_LIBS_AS_OF}'")
  endif()
  set(_flags "")
  if(WANPROBE_SANITIZE OR WANPROBE_FUZZ) # but alignment, which libubox's JSON printing (not the probe's) breaks
    set(_flags "-fsanitize=address,undefined -fno-sanitize=alignment -fno-omit-frame-pointer -fno-sanitize-recover=all")
  endif()
  if(WANPROBE_FUZZ)
    string(PREPEND _flags "-fsanitize=fuzzer-no-link -g ")
  endif()
  set(_compiler "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}")
  if(CMAKE_TOOLCHAIN_FILE) # which project() has made absolute
    set(_compiler "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
  endif()
  set(_config "")
  foreach(_v "AS_OF;${WANPROBE_ROUTER_LIBS_AS_OF}" "COMMITS;${WANPROBE_ROUTER_LIB_COMMITS}"
          "FROM;${WANPROBE_ROUTER_LIBS_FROM}" "PREFIX;${CMAKE_BINARY_DIR}/router-libs/staging/usr" "FLAGS;${_flags}"
          "COMPILER;${_compiler}" "ALONE;${alone}" "STATIC;${_static}" "SUFFIX;${_suffix}" "DAEMONS;${daemons}"
          "JSONC_INCLUDE_DIR;${JSONC_INCLUDE_DIR}" "JSONC_LIBRARY;${JSONC_LIBRARY}")
    list(POP_FRONT _v _name)
    string(APPEND _config "set(${_name} \"${_v}\")\n")
  endforeach()
  set(${var} "${_config}" PARENT_SCOPE)
endfunction()

# The libraries from their sources, as the settings say, into
# router-libs/staging/usr; netifd where they are not ALONE and it builds.
function(_router_libs_build alone daemons)
  _router_libs_settings(_config ${alone} ${daemons})
  set(_root ${CMAKE_BINARY_DIR}/router-libs)
  file(LOCK ${_root}/.lock GUARD FUNCTION TIMEOUT 600)
  if(EXISTS ${_root}/config.cmake)
    file(READ ${_root}/config.cmake _have)
  endif()
  if(NOT "${_have}" STREQUAL _config) # what the folder's last configuration built goes whole
    file(REMOVE_RECURSE ${_root}/staging ${_root}/build)
    file(WRITE ${_root}/config.cmake "${_config}")
  endif()
  string(REGEX REPLACE "^(.+)$" ", at \\1" _at "${WANPROBE_ROUTER_LIB_COMMITS}")
  message(STATUS "wanprobe: the router's libraries as of ${WANPROBE_ROUTER_LIBS_AS_OF}${_at}, in ${_root}")
  file(WRITE ${_root}/build.log "")
  _router_libs_run(-G ${CMAKE_GENERATOR} -S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/router_libs -B ${_root}/build
                   -DCONFIG=${_root}/config.cmake)
  if(_rc EQUAL 0)
    _router_libs_run(--build ${_root}/build)
  endif()
  if(NOT _rc EQUAL 0)
    file(STRINGS ${_root}/build.log _why REGEX "^wanprobe: ") # the sub-build's own reasons
    string(REGEX REPLACE "wanprobe: ([^;]*);?" "\\1; " _why "${_why}")
    message(FATAL_ERROR "wanprobe: the router's libraries could not be built from their sources (${_why}all of it "
                        "in ${_root}/build.log). Set WANPROBE_ROUTER_LIBS_FROM to a folder of their clones or bundles. "
                        "${_point_at}.")
  endif()
  if(NOT alone) # the replays that need it say so; the rest go on
    _router_libs_run(--build ${_root}/build --target netifd)
    if(NOT _rc EQUAL 0)
      message(STATUS "wanprobe: without the router's netifd (${_root}/build.log), its scenarios are not played")
    endif()
  endif()
endfunction()

# cmake with ARGN, its output into the build log; sets _rc in the caller.
macro(_router_libs_run)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
  file(APPEND ${_root}/build.log "${_out}")
endmacro()

set(_missing "their sources asked for")
if(NOT _router_libs STREQUAL "SOURCES")
  set(_missing "")
  foreach(_l "UBUS;libubus.h;ubus" "UBOX;libubox/blobmsg.h;ubox" "UCI;uci.h;uci")
    list(GET _l 0 _v)
    list(GET _l 1 _header)
    list(GET _l 2 _name)
    find_path(${_v}_INCLUDE_DIR ${_header})
    set(_file ${_name})
    if(_static)
      set(_file lib${_name}.a)
    endif()
    find_library(${_v}_LIBRARY ${_file})
    if(NOT ${_v}_INCLUDE_DIR)
      list(APPEND _missing "header ${_header}")
    endif()
    if(NOT ${_v}_LIBRARY)
      list(APPEND _missing "library lib${_name}")
    endif()
  endforeach()
  list(JOIN _missing ", " _missing)
endif()

if(_missing AND (_router_libs STREQUAL "FOUND" OR (_router_libs STREQUAL "AUTO" AND CMAKE_CROSSCOMPILING)))
  # a router binary on libraries other than the router's own is no guess to
  # make; the processor as the compiler says (the SDK recipe sets none)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE _target OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(NOT _target)
    set(_target "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH) # as toolchain files add to it
  message(FATAL_ERROR "wanprobe: building for ${_target}, the router's libraries were not found (${_missing}; looked "
                      "under CMAKE_PREFIX_PATH '${CMAKE_PREFIX_PATH}', CMAKE_FIND_ROOT_PATH '${CMAKE_FIND_ROOT_PATH}', "
                      "CMAKE_SYSROOT '${CMAKE_SYSROOT}' and the system's folders). ${_point_at}, or build them from "
                      "their pinned sources with -DWANPROBE_ROUTER_LIBS=SOURCES.")
elseif(_missing)
  # the commands and JSON parts only where the tests run on this machine,
  # linked as usual (they need the demo's packages, json-c among them); a
  # static or cross build of the simulated router's programs, given json-c
  # (the virtual router's), gets the router's bus daemon, static
  set(_alone TRUE)
  set(_daemons FALSE)
  if(WANPROBE_TESTS AND NOT WANPROBE_TARGET_ONLY AND NOT CMAKE_CROSSCOMPILING AND NOT _static)
    set(_alone FALSE)
    wanprobe_need_packages(demo "Building the router's libraries with their commands from their sources")
  else()
    wanprobe_need_packages(build "Building the router's libraries from their sources")
    if(WANPROBE_TESTS AND NOT WANPROBE_TARGET_ONLY AND JSONC_INCLUDE_DIR AND JSONC_LIBRARY)
      set(_daemons TRUE)
    endif()
  endif()
  _router_libs_build(${_alone} ${_daemons})
  foreach(_name UBUS UBOX UCI)
    string(TOLOWER ${_name} _lib)
    set(${_name}_LIBRARY ${CMAKE_BINARY_DIR}/router-libs/staging/usr/lib/lib${_lib}${_suffix})
    set(${_name}_INCLUDE_DIR ${CMAKE_BINARY_DIR}/router-libs/staging/usr/include)
  endforeach()
  message(STATUS "wanprobe: linking the router's libubus, libubox and libuci (${WANPROBE_ROUTER_LIBS_AS_OF}), built "
                 "from their sources in ${CMAKE_BINARY_DIR}/router-libs/staging/usr")
else()
  message(STATUS "wanprobe: linking ${UBUS_LIBRARY} ${UBOX_LIBRARY} ${UCI_LIBRARY}")
endif()

foreach(_name UBUS UBOX UCI)
  string(TOLOWER ${_name} _lib)
  add_library(router::${_lib} UNKNOWN IMPORTED)
  set_target_properties(router::${_lib} PROPERTIES IMPORTED_LOCATION ${${_name}_LIBRARY}
                                                   INTERFACE_INCLUDE_DIRECTORIES ${${_name}_INCLUDE_DIR})
endforeach()
set_target_properties(router::ubus router::uci PROPERTIES INTERFACE_LINK_LIBRARIES router::ubox)
set(WANPROBE_ROUTER_INCLUDE_DIR ${UBUS_INCLUDE_DIR})
get_filename_component(_p ${UBUS_INCLUDE_DIR} DIRECTORY)
set(WANPROBE_ROUTER_PREFIX ${_p})
set(WANPROBE_ROUTER_UBUSD "")
set(WANPROBE_ROUTER_NETIFD "")
if(NOT CMAKE_CROSSCOMPILING AND EXISTS ${_p}/bin/ubus AND EXISTS ${_p}/bin/uci)
  set(WANPROBE_ROUTER_TOOLS_DIR ${_p}/bin)
endif()
if(EXISTS ${_p}/sbin/ubusd)
  set(WANPROBE_ROUTER_UBUSD ${_p}/sbin/ubusd)
endif()
if(NOT CMAKE_CROSSCOMPILING AND WANPROBE_ROUTER_UBUSD AND EXISTS ${_p}/sbin/netifd
   AND EXISTS ${_p}/lib/netifd/netifd-proto.sh AND EXISTS ${_p}/share/libubox/jshn.sh)
  set(WANPROBE_ROUTER_NETIFD ${_p}/sbin/netifd)
endif()
# libubox's JSON part, which the simulated router's programs convert JSON
# with, as the router's ubus command does
set(_json ${_p}/lib/libblobmsg_json.so)
if(NOT EXISTS ${_json})
  set(_json ${_p}/lib/libblobmsg_json.a)
endif()
if(EXISTS ${_json} AND JSONC_LIBRARY)
  add_library(router::blobmsg_json UNKNOWN IMPORTED)
  set_target_properties(router::blobmsg_json PROPERTIES IMPORTED_LOCATION ${_json}
                                                        INTERFACE_LINK_LIBRARIES "router::ubox;${JSONC_LIBRARY}")
endif()

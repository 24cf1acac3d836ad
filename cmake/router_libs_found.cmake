# SPDX-License-Identifier: ISC
# Which router libraries the build links: those found (an SDK's staging
# folder through CMAKE_PREFIX_PATH, a toolchain's find root or a sysroot),
# or the router's own built from their pinned sources. Defines the
# imported targets router::ubus, router::ubox and router::uci, their
# WANPROBE_ROUTER_PREFIX and WANPROBE_ROUTER_INCLUDE_DIR, and
# WANPROBE_ROUTER_TOOLS_DIR where the router's ubus and uci commands are.
string(TOUPPER "${WANPROBE_ROUTER_LIBS}" _router_libs)
if(NOT _router_libs MATCHES "^(AUTO|FOUND|SOURCES)$")
  message(FATAL_ERROR "WANPROBE_ROUTER_LIBS must be AUTO, FOUND or SOURCES, not '${WANPROBE_ROUTER_LIBS}'")
endif()
# a probe linked with -static takes the libraries' archives
set(_static FALSE)
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
  set(_static TRUE)
endif()

# json-c, for libubox's JSON part where the simulated router is built
if((WANPROBE_TESTS AND NOT WANPROBE_TARGET_ONLY) OR WANPROBE_FUZZ)
  find_path(JSONC_INCLUDE_DIR json-c/json.h)
  find_library(JSONC_LIBRARY json-c)
endif()

# The router's bus daemon and interface service beside the libraries, for
# the simulated router on this machine: WANPROBE_ROUTER_UBUSD and
# WANPROBE_ROUTER_NETIFD, empty where there are none.
macro(_router_daemons)
  set(WANPROBE_ROUTER_UBUSD "")
  set(WANPROBE_ROUTER_NETIFD "")
  if(EXISTS ${WANPROBE_ROUTER_PREFIX}/sbin/ubusd)
    set(WANPROBE_ROUTER_UBUSD ${WANPROBE_ROUTER_PREFIX}/sbin/ubusd)
  endif()
  if(NOT CMAKE_CROSSCOMPILING AND WANPROBE_ROUTER_UBUSD AND EXISTS ${WANPROBE_ROUTER_PREFIX}/sbin/netifd
     AND EXISTS ${WANPROBE_ROUTER_PREFIX}/lib/netifd/netifd-proto.sh
     AND EXISTS ${WANPROBE_ROUTER_PREFIX}/share/libubox/jshn.sh)
    set(WANPROBE_ROUTER_NETIFD ${WANPROBE_ROUTER_PREFIX}/sbin/netifd)
  endif()
  # libubox's JSON part, which the simulated router's programs convert JSON
  # with, as the router's ubus command does: router::blobmsg_json
  set(_json_lib ${WANPROBE_ROUTER_PREFIX}/lib/libblobmsg_json.so)
  if(NOT EXISTS ${_json_lib})
    set(_json_lib ${WANPROBE_ROUTER_PREFIX}/lib/libblobmsg_json.a)
  endif()
  if(EXISTS ${_json_lib} AND JSONC_LIBRARY)
    add_library(router::blobmsg_json UNKNOWN IMPORTED)
    set_target_properties(router::blobmsg_json PROPERTIES IMPORTED_LOCATION ${_json_lib}
                                                          INTERFACE_LINK_LIBRARIES "router::ubox;${JSONC_LIBRARY}")
  endif()
endmacro()

set(_found TRUE)
if(NOT _router_libs STREQUAL "SOURCES")
  find_path(UBUS_INCLUDE_DIR libubus.h)
  find_path(UBOX_INCLUDE_DIR libubox/blobmsg.h)
  find_path(UCI_INCLUDE_DIR uci.h)
  if(_static)
    set(_names libubus.a libubox.a libuci.a)
  else()
    set(_names ubus ubox uci)
  endif()
  list(GET _names 0 _n)
  find_library(UBUS_LIBRARY ${_n})
  list(GET _names 1 _n)
  find_library(UBOX_LIBRARY ${_n})
  list(GET _names 2 _n)
  find_library(UCI_LIBRARY ${_n})
  foreach(_v "UBUS_INCLUDE_DIR;header libubus.h" "UBOX_INCLUDE_DIR;header libubox/blobmsg.h" "UCI_INCLUDE_DIR;header uci.h"
          "UBUS_LIBRARY;library libubus" "UBOX_LIBRARY;library libubox" "UCI_LIBRARY;library libuci")
    list(GET _v 0 _var)
    list(GET _v 1 _what)
    if(NOT ${_var})
      set(_found FALSE)
      list(APPEND _missing "${_what}")
    endif()
  endforeach()
  list(JOIN _missing ", " _missing)
else()
  set(_found FALSE)
endif()

foreach(_where CMAKE_PREFIX_PATH CMAKE_FIND_ROOT_PATH CMAKE_SYSROOT)
  if(${_where})
    set(_dirs ${${_where}})
    list(REMOVE_DUPLICATES _dirs)
    list(JOIN _dirs ", " _dirs)
    list(APPEND _searched "${_where}=${_dirs}")
  else()
    list(APPEND _searched "${_where} (not set)")
  endif()
endforeach()
list(JOIN _searched "; " _searched)
string(CONCAT _point_at "Point CMAKE_PREFIX_PATH, or a toolchain's CMAKE_FIND_ROOT_PATH or CMAKE_SYSROOT, at the "
              "router SDK's staging folder that holds libubus, libubox and libuci with their headers")

if(_found)
  message(STATUS "wanprobe: linking ${UBUS_LIBRARY} ${UBOX_LIBRARY} ${UCI_LIBRARY}")
  foreach(_l UBUS UBOX UCI)
    string(TOLOWER ${_l} _name)
    add_library(router::${_name} UNKNOWN IMPORTED)
    set_target_properties(router::${_name} PROPERTIES IMPORTED_LOCATION ${${_l}_LIBRARY}
                                                      INTERFACE_INCLUDE_DIRECTORIES ${${_l}_INCLUDE_DIR})
  endforeach()
  set(WANPROBE_ROUTER_INCLUDE_DIR ${UBUS_INCLUDE_DIR})
  get_filename_component(WANPROBE_ROUTER_PREFIX ${UBUS_INCLUDE_DIR} DIRECTORY)
  # the router's own commands beside them, for the capture's tests
  if(NOT CMAKE_CROSSCOMPILING AND EXISTS ${WANPROBE_ROUTER_PREFIX}/bin/ubus AND EXISTS ${WANPROBE_ROUTER_PREFIX}/bin/uci)
    set(WANPROBE_ROUTER_TOOLS_DIR ${WANPROBE_ROUTER_PREFIX}/bin)
  endif()
  _router_daemons()
  return()
endif()

if(_router_libs STREQUAL "FOUND" OR (_router_libs STREQUAL "AUTO" AND CMAKE_CROSSCOMPILING))
  # a router binary on libraries other than the router's own is no guess to
  # make; the processor as the compiler says, since the SDK recipe sets no
  # CMAKE_SYSTEM_PROCESSOR
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE _target OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(NOT _target)
    set(_target "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  message(FATAL_ERROR "wanprobe: building for ${_target}, the router's libraries were not found (${_missing}; "
                      "looked under ${_searched} and the system's folders). ${_point_at}, or build them from their "
                      "pinned sources with -DWANPROBE_ROUTER_LIBS=SOURCES.")
endif()

# The commands and JSON parts only where the tests run on this machine,
# linked as usual.
set(_alone TRUE)
if(WANPROBE_TESTS AND NOT WANPROBE_TARGET_ONLY AND NOT CMAKE_CROSSCOMPILING AND NOT _static)
  set(_alone FALSE)
endif()
# A static or cross build of the simulated router's programs, given json-c
# (the virtual router's), gets the router's bus daemon too, static.
set(_daemons FALSE)
if(_alone AND WANPROBE_TESTS AND NOT WANPROBE_TARGET_ONLY AND JSONC_INCLUDE_DIR AND JSONC_LIBRARY)
  set(_daemons TRUE)
endif()
# the commands and JSON parts need the demo's packages, json-c among them
if(_alone)
  wanprobe_need_packages(build "Building the router's libraries from their sources")
else()
  wanprobe_need_packages(demo "Building the router's libraries with their commands from their sources")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/router_libs.cmake)
wanprobe_router_libs_from_sources(${_alone} ${_static} ${_daemons})
if(NOT WANPROBE_ROUTER_LIBS_BUILT)
  message(FATAL_ERROR "wanprobe: the router's libraries could not be built from their sources (above). Set "
                      "WANPROBE_ROUTER_LIBS_FROM to a folder of their clones or bundles, or ${_point_at}.")
endif()
message(STATUS "wanprobe: linking the router's libubus, libubox and libuci (${WANPROBE_ROUTER_LIBS_AS_OF}), built "
               "from their sources in ${WANPROBE_ROUTER_PREFIX}")
set(_kind SHARED)
set(_suffix .so)
if(_static)
  set(_kind STATIC)
  set(_suffix .a)
endif()
foreach(_name ubox ubus uci)
  add_library(router::${_name} ${_kind} IMPORTED)
  set_target_properties(router::${_name} PROPERTIES IMPORTED_LOCATION ${WANPROBE_ROUTER_PREFIX}/lib/lib${_name}${_suffix}
                                                    INTERFACE_INCLUDE_DIRECTORIES ${WANPROBE_ROUTER_PREFIX}/include)
  if(NOT _name STREQUAL "ubox")
    set_target_properties(router::${_name} PROPERTIES INTERFACE_LINK_LIBRARIES router::ubox)
  endif()
endforeach()
set(WANPROBE_ROUTER_INCLUDE_DIR ${WANPROBE_ROUTER_PREFIX}/include)
if(NOT _alone)
  set(WANPROBE_ROUTER_TOOLS_DIR ${WANPROBE_ROUTER_PREFIX}/bin)
endif()
_router_daemons()

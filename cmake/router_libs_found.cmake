# SPDX-License-Identifier: ISC
# The router libraries the build links: found (an SDK's staging folder
# through CMAKE_PREFIX_PATH, a toolchain's find root or a sysroot), or the
# router's own built from their pinned sources (router_libs.cmake). Defines
# router::ubus, router::ubox, router::uci, router::blobmsg_json where
# libubox's JSON part is there, and WANPROBE_ROUTER_PREFIX,
# WANPROBE_ROUTER_INCLUDE_DIR, WANPROBE_ROUTER_TOOLS_DIR (the ubus and uci
# commands), WANPROBE_ROUTER_UBUSD and WANPROBE_ROUTER_NETIFD, for the
# simulated router on this machine (empty where there are none).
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
string(CONCAT _point_at "Point CMAKE_PREFIX_PATH, or a toolchain's CMAKE_FIND_ROOT_PATH or CMAKE_SYSROOT, at the "
              "router SDK's staging folder that holds libubus, libubox and libuci with their headers")

if(_missing AND (_router_libs STREQUAL "FOUND" OR (_router_libs STREQUAL "AUTO" AND CMAKE_CROSSCOMPILING)))
  # a router binary on libraries other than the router's own is no guess to
  # make; the processor as the compiler says (the SDK recipe sets none)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE _target OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(NOT _target)
    set(_target "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(_searched "")
  foreach(_where CMAKE_PREFIX_PATH CMAKE_FIND_ROOT_PATH CMAKE_SYSROOT)
    set(_dirs "${${_where}}")
    list(REMOVE_DUPLICATES _dirs)
    string(REPLACE ";" ", " _dirs "=${_dirs}")
    string(REGEX REPLACE "^=$" " (not set)" _dirs "${_dirs}")
    list(APPEND _searched "${_where}${_dirs}")
  endforeach()
  string(REPLACE ";" "; " _searched "${_searched}")
  message(FATAL_ERROR "wanprobe: building for ${_target}, the router's libraries were not found (${_missing}; "
                      "looked under ${_searched} and the system's folders). ${_point_at}, or build them from their "
                      "pinned sources with -DWANPROBE_ROUTER_LIBS=SOURCES.")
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
  include(${CMAKE_CURRENT_LIST_DIR}/router_libs.cmake)
  wanprobe_router_libs_from_sources(${_alone} ${_static} ${_daemons})
  if(NOT WANPROBE_ROUTER_LIBS_BUILT)
    message(FATAL_ERROR "wanprobe: the router's libraries could not be built from their sources (above). Set "
                        "WANPROBE_ROUTER_LIBS_FROM to a folder of their clones or bundles, or ${_point_at}.")
  endif()
  message(STATUS "wanprobe: linking the router's libubus, libubox and libuci (${WANPROBE_ROUTER_LIBS_AS_OF}), built "
                 "from their sources in ${WANPROBE_ROUTER_PREFIX}")
  set(_suffix .so)
  if(_static)
    set(_suffix .a)
  endif()
  foreach(_name UBUS UBOX UCI)
    string(TOLOWER ${_name} _lib)
    set(${_name}_LIBRARY ${WANPROBE_ROUTER_PREFIX}/lib/lib${_lib}${_suffix})
    set(${_name}_INCLUDE_DIR ${WANPROBE_ROUTER_PREFIX}/include)
  endforeach()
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

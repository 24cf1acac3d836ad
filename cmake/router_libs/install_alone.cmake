# SPDX-License-Identifier: ISC
# One of the libraries, built alone, into PREFIX: its headers and its
# files, where its own install puts them.
#   cmake -DNAME=libubox|ubus|uci -DSRC=... -DBUILD=... -DPREFIX=... -P install_alone.cmake
if(NAME STREQUAL "libubox")
  file(GLOB _headers ${SRC}/*.h)
  file(COPY ${_headers} DESTINATION ${PREFIX}/include/libubox)
elseif(NAME STREQUAL "ubus")
  file(COPY ${SRC}/libubus.h ${SRC}/ubusmsg.h ${SRC}/ubus_common.h DESTINATION ${PREFIX}/include)
else()
  # uci_config.h is made in the sources or, later, in the build
  file(GLOB _made ${SRC}/uci_config.h ${BUILD}/uci_config.h)
  file(COPY ${SRC}/uci.h ${SRC}/uci_blob.h ${SRC}/ucimap.h ${_made} DESTINATION ${PREFIX}/include)
endif()
file(GLOB _libs ${BUILD}/lib*.so* ${BUILD}/lib*.a)
file(COPY ${_libs} DESTINATION ${PREFIX}/lib)
if(EXISTS ${BUILD}/ubusd)
  file(COPY ${BUILD}/ubusd DESTINATION ${PREFIX}/sbin)
endif()

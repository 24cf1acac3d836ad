# SPDX-License-Identifier: ISC
# What this configure needs from Debian's packages, from the one list the
# commands install from (scripts/packages.list): everything missing named
# at once, with the command that installs it all.

# The packages of LIST and the lists above it whose command or file is not
# here, in VAR.
function(wanprobe_missing_packages var list)
  file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/packages.list _lines REGEX "^[a-z]")
  set(_missing "")
  set(_seen FALSE)
  # the lists stand in their order, each in one piece
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "[ \t]+" ";" _f "${_line}")
    list(GET _f 0 _list)
    list(GET _f 1 _what)
    list(GET _f 2 _package)
    if(_seen AND NOT _list STREQUAL list)
      break()
    endif()
    if(_list STREQUAL list)
      set(_seen TRUE)
    endif()
    # the build tool of the other generator is not needed
    if((_what STREQUAL "ninja" AND NOT CMAKE_GENERATOR MATCHES "Ninja") OR
       (_what STREQUAL "make" AND NOT CMAKE_GENERATOR MATCHES "Makefiles"))
      continue()
    endif()
    if(_what MATCHES "^/")
      if(NOT EXISTS ${_what})
        list(APPEND _missing ${_package})
      endif()
    else()
      string(MAKE_C_IDENTIFIER "_wanprobe_found_${_what}" _var)
      find_program(${_var} ${_what})
      if(NOT ${_var})
        list(APPEND _missing ${_package})
      endif()
      unset(${_var} CACHE)
    endif()
  endforeach()
  if(NOT _seen)
    message(FATAL_ERROR "wanprobe: no list '${list}' in scripts/packages.list")
  endif()
  list(REMOVE_DUPLICATES _missing)
  set(${var} "${_missing}" PARENT_SCOPE)
endfunction()

# Stops configure when a package LIST needs is missing, naming them all.
function(wanprobe_need_packages list why)
  wanprobe_missing_packages(_missing ${list})
  if(_missing)
    string(REPLACE ";" " " _names "${_missing}")
    message(FATAL_ERROR "wanprobe: ${why} needs Debian packages that are not installed: ${_names}. Install them "
                        "all with: sudo apt-get install ${_names}   (scripts/demo, run as root, installs them)")
  endif()
endfunction()

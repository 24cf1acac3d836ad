# SPDX-License-Identifier: ISC
# What this configure needs from Debian's packages, from the one list the
# commands install from (scripts/packages.list): everything missing named
# at once, with the command that installs it all.

# The packages of LIST and the lists above it whose command or file is not
# here, in VAR. The list is read by the commands' own reader (list_needs in
# scripts/deps.sh), which gives "what:package" lines.
function(wanprobe_missing_packages var list)
  execute_process(COMMAND bash -c ". \"$0/scripts/deps.sh\" && list_needs \"$1\"" ${PROJECT_SOURCE_DIR} ${list}
                  OUTPUT_VARIABLE _pairs RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "wanprobe: no list '${list}' in scripts/packages.list")
  endif()
  string(REGEX REPLACE "\n$" "" _pairs "${_pairs}")
  string(REPLACE "\n" ";" _pairs "${_pairs}")
  set(_missing "")
  foreach(_pair IN LISTS _pairs)
    string(REGEX REPLACE ":[^:]*$" "" _what "${_pair}")
    string(REGEX REPLACE "^.*:" "" _package "${_pair}")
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

# SPDX-License-Identifier: ISC
# Included by the router's libraries' own CMake files after their project()
# (CMAKE_PROJECT_INCLUDE): their -Werror, added after CMAKE_C_FLAGS, is
# turned off from outside, as a newer compiler warns on older code.
add_compile_options(-Wno-error)

# Checks the wall between the runtime and the models: a file under src/models
# includes no runtime header but runtime/twinapi.hpp, and twinapi.hpp never
# reaches runtime/server.hpp, directly or through the headers it includes.
#
#   cmake -DSOURCE_DIR=<tree> -P check_model_boundary.cmake
#
# Includes are read from the text, every branch of a conditional counted,
# and resolved next to the including file, then under <tree>/src; a header
# found in neither place (the standard library, Boost) is not followed. Exits
# non-zero with one line per breach.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_model_boundary: SOURCE_DIR is not set")
endif()
set(src "${SOURCE_DIR}/src")
set(api "${src}/runtime/twinapi.hpp")
set(runtime "${src}/runtime")
set(server "${runtime}/server.hpp")
if(NOT EXISTS "${api}")
  message(FATAL_ERROR "check_model_boundary: no ${api}")
endif()

# The files a file includes that exist in the tree, as normalized absolute
# paths.
function(included_files file out)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(dir "${file}" DIRECTORY)
  set(found "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    foreach(base IN ITEMS "${dir}" "${src}")
      cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY "${base}" NORMALIZE OUTPUT_VARIABLE candidate)
      if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
        list(APPEND found "${candidate}")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(relative path out)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${path}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

set(breaches "")

# 1. A model reaches the runtime through twinapi.hpp alone.
file(GLOB_RECURSE model_files "${src}/models/*.cpp" "${src}/models/*.cc" "${src}/models/*.hpp"
     "${src}/models/*.h" "${src}/models/*.ipp" "${src}/models/*.inc")
list(SORT model_files)
foreach(file IN LISTS model_files)
  included_files("${file}" deps)
  foreach(dep IN LISTS deps)
    cmake_path(IS_PREFIX runtime "${dep}" NORMALIZE in_runtime)
    if(in_runtime AND NOT dep STREQUAL api)
      relative("${file}" rel_file)
      file(RELATIVE_PATH rel_dep "${src}" "${dep}")
      list(APPEND breaches "${rel_file} includes ${rel_dep} (a model includes runtime/twinapi.hpp alone)")
    endif()
  endforeach()
endforeach()

# 2. twinapi.hpp's includes, followed through the tree, stop short of the
# server. `via_<file>` (the path made an identifier) remembers which header
# brought each one in.
set(queue "${api}")
set(seen "${api}")
while(queue)
  list(POP_FRONT queue file)
  included_files("${file}" deps)
  foreach(dep IN LISTS deps)
    if(dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${dep}")
    string(MAKE_C_IDENTIFIER "${dep}" key)
    set("via_${key}" "${file}")
    list(APPEND queue "${dep}")
  endforeach()
endwhile()
if(server IN_LIST seen)
  set(chain "")
  set(step "${server}")
  while(NOT step STREQUAL api)
    file(RELATIVE_PATH rel "${src}" "${step}")
    list(PREPEND chain "${rel}")
    string(MAKE_C_IDENTIFIER "${step}" key)
    set(step "${via_${key}}")
  endwhile()
  list(JOIN chain " -> " chain_text)
  list(APPEND breaches "runtime/twinapi.hpp reaches runtime/server.hpp: runtime/twinapi.hpp -> ${chain_text}")
endif()

# One unwrapped line each, then the failure.
if(breaches)
  foreach(breach IN LISTS breaches)
    message(NOTICE "${breach}")
  endforeach()
  message(FATAL_ERROR "model boundary broken")
endif()

cmake_minimum_required(VERSION 3.25)

# The layering check: reads every quoted #include of src/, sim/ and tools/ and
# fails on an edge that the table below does not allow. Angle includes
# (<velmarix/...> public headers, system and third-party headers) are always
# allowed; a quoted include without a folder names a file of the same folder.
# docs/architecture.md shows the same table: change both together.
#
# With OBJDIR (the object files of src/, one folder per source folder) and NM,
# it also reads the symbols: a call through the public header or a forward
# declaration is invisible to the include check, so every undefined symbol of
# an object that another object of the library defines must be defined in the
# same folder or a folder it may include.
#
#   cmake -DROOT=<source dir> [-DOBJDIR=<dir> -DNM=<nm>] -P tests/check_layering.cmake

# src/: each folder may include itself and the folders listed for it.
set(lower_support "")
set(lower_frame support)
set(lower_core support frame)
set(lower_format support frame core)
set(lower_lens support frame core format)
set(lower_recording support frame core format lens)
# Device interfaces: one row each of the interface table; never each other.
set(device_interfaces eth k40 uart usb playback)
foreach(d ${device_interfaces})
  set(lower_${d} support frame core format lens recording)
endforeach()
set(lower_api support frame core format lens recording ${device_interfaces})
# The version header is generated into the build tree from the project version.
set(generated_headers velmarix_version.h)

set(violations "")
set(edges "")

function(check_file file kind folder)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
    set(ok FALSE)
    if(target MATCHES "\\.\\.")
      set(ok FALSE) # no way up and across the tree
    elseif(NOT target MATCHES "/")
      set(ok TRUE)  # same folder (or the generated version header in src/)
      if(kind STREQUAL "src" AND target IN_LIST generated_headers)
        set(ok TRUE)
      endif()
    else()
      string(REGEX REPLACE "/.*" "" to "${target}")
      if(kind STREQUAL "src")
        if(to STREQUAL folder OR to IN_LIST lower_${folder})
          set(ok TRUE)
        endif()
      elseif(kind STREQUAL "sim")
        # A simulator includes its own folder and the Ethernet camera's scene
        # and frame renderer (the USB bulk camera shows the same pictures); it
        # shares no code with src/.
        if(to STREQUAL folder OR target STREQUAL "ethcam/ethcam.h")
          set(ok TRUE)
        endif()
      elseif(kind STREQUAL "tools")
        # The programs see the public headers and the simulator's interface
        # (`velmarix demo` and `velmarix-sim` run the simulated cameras).
        if(target STREQUAL "ethcam/ethcam.h" OR target STREQUAL "serial/serialcam.h")
          set(ok TRUE)
        endif()
      endif()
    endif()
    if(NOT ok)
      set(violations "${violations}  ${file}: #include \"${target}\"\n" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

foreach(kind src sim tools)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${kind}/*.h ${ROOT}/${kind}/*.hpp ${ROOT}/${kind}/*.cpp
       ${ROOT}/${kind}/*.c ${ROOT}/${kind}/*.in)
  foreach(rel ${files})
    string(REGEX REPLACE "^${kind}/" "" inner "${rel}")
    if(NOT inner MATCHES "/")
      # Files directly in src/ (for example the version template) include nothing quoted.
      set(folder ".")
    else()
      string(REGEX REPLACE "/.*" "" folder "${inner}")
    endif()
    if(kind STREQUAL "src" AND NOT folder STREQUAL "." AND NOT DEFINED lower_${folder})
      set(violations "${violations}  ${rel}: folder src/${folder} has no row in the layering table\n")
      continue()
    endif()
    check_file(${ROOT}/${rel} ${kind} ${folder})
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "include edges outside the layering table:\n${violations}")
endif()

# The folder of an object file below OBJDIR (<folder>/<file>.o).
function(object_folder path out)
  file(RELATIVE_PATH rel ${OBJDIR} ${path})
  if(rel MATCHES "/")
    string(REGEX REPLACE "/.*" "" folder "${rel}")
  else()
    set(folder ".")
  endif()
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

if(OBJDIR)
  if(NOT NM)
    set(NM nm)
  endif()
  file(GLOB_RECURSE all_objects ${OBJDIR}/*.o)
  # Only objects whose source still exists: a deleted file leaves its object.
  set(objects "")
  foreach(object ${all_objects})
    file(RELATIVE_PATH rel ${OBJDIR} ${object})
    string(REGEX REPLACE "\\.o$" "" source "${rel}")
    if(EXISTS ${ROOT}/src/${source})
      list(APPEND objects ${object})
    endif()
  endforeach()
  if(NOT objects)
    message(FATAL_ERROR "no object files below ${OBJDIR}: build the library first")
  endif()
  # Strong definitions only: inline functions and templates are weak and
  # defined in every object that uses them.
  execute_process(COMMAND ${NM} -A -g --defined-only ${objects} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on the objects below ${OBJDIR}")
  endif()
  string(REPLACE "\n" ";" defined "${defined}")
  foreach(line IN LISTS defined)
    if(line MATCHES "^([^:]+):[0-9a-fA-F]* *[TDBRGS] (.+)$")
      object_folder(${CMAKE_MATCH_1} folder)
      set(home_${CMAKE_MATCH_2} ${folder})
    endif()
  endforeach()
  execute_process(COMMAND ${NM} -A -u ${objects} OUTPUT_VARIABLE undefined)
  string(REPLACE "\n" ";" undefined "${undefined}")
  set(upward "")
  set(upward_count 0)
  foreach(line IN LISTS undefined)
    if(line MATCHES "^([^:]+): +U (.+)$")
      set(symbol ${CMAKE_MATCH_2})
      if(NOT DEFINED home_${symbol})
        continue() # the system's, the runtime's or a third-party library's
      endif()
      object_folder(${CMAKE_MATCH_1} folder)
      set(home ${home_${symbol}})
      if(home STREQUAL folder OR home IN_LIST lower_${folder})
        continue()
      endif()
      file(RELATIVE_PATH rel ${OBJDIR} ${CMAKE_MATCH_1})
      set(upward "${upward}  ${rel}: ${symbol} (defined in src/${home})\n")
      math(EXPR upward_count "${upward_count} + 1")
    endif()
  endforeach()
  if(upward)
    message(FATAL_ERROR "${upward_count} calls outside the layering table:\n${upward}")
  endif()
endif()
message(STATUS "layering ok")

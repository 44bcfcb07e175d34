cmake_minimum_required(VERSION 3.25)

# The layering check: reads every quoted #include of src/, sim/ and tools/ and
# fails on an edge that the table below does not allow. Angle includes
# (<velmarix/...> public headers, system and third-party headers) are always
# allowed; a quoted include without a folder names a file of the same folder.
# docs/architecture.md shows the same table: change both together.
#
#   cmake -DROOT=<source dir> -P tests/check_layering.cmake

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
message(STATUS "layering ok")

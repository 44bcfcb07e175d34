# Install rules: the shared library with its SONAME links, the public headers,
# the two programs, a CMake package (find_package(Velmarix) with the imported
# target Velmarix::velmarix) and velmarix.pc. Included from the top
# CMakeLists after the targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELMARIX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmarix)

# Consumers of the installed tree see its include directory; the source tree's
# include directory serves builds inside this project only.
set_target_properties(velmarix PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

install(TARGETS velmarix EXPORT VelmarixTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/velmarix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h")

# The programs find the library next to them in the prefix wherever it lands.
foreach(tool velmarix_cli velmarix_sim)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The simulated USB bus of `velmarix --k40-sim`: beside the library, in a
# folder of its own (the program finds it relative to itself).
if(TARGET velmarix_sim_usb AND TARGET velmarix_cli)
  install(TARGETS velmarix_sim_usb LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/velmarix COMPONENT tools)
  set_target_properties(velmarix_sim_usb PROPERTIES INSTALL_RPATH "$ORIGIN/..")
endif()

# The ROS 2 bridge library of `velmarix publish` and `export --mcap`, beside
# libvelmarix (no headers: its interface is private to the programs).
if(TARGET velmarix_ros2)
  install(TARGETS velmarix_ros2 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ros2 NAMELINK_SKIP)
endif()

# udev rules: users at the machine (and group plugdev) may open the K40 and
# USB bulk cameras without root. Under lib/udev/rules.d of the prefix (/usr
# for the packages).
install(FILES ${PROJECT_SOURCE_DIR}/cmake/packaging/60-velmarix.rules
        DESTINATION lib/udev/rules.d COMPONENT runtime)

# The Python binding (pure Python) where Debian's python3 finds it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velmarix DESTINATION lib/python3/dist-packages COMPONENT python
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

# The examples (C, C++ and Python) with the development files, in that
# package's documentation directory (where Debian puts a package's examples).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvelmarix-dev/examples
        COMPONENT development
        PATTERN "__pycache__" EXCLUDE)

# Each package's copyright and changelog.
set(packages libvelmarix${PROJECT_VERSION_MAJOR} libvelmarix-dev velmarix-tools python3-velmarix)
if(TARGET velmarix_ros2)
  list(APPEND packages libvelmarix-ros2-${PROJECT_VERSION_MAJOR})
endif()
foreach(package ${packages})
  if(package MATCHES "^libvelmarix-ros2")
    set(component ros2)
  elseif(package MATCHES "^libvelmarix[0-9]")
    set(component runtime)
  elseif(package STREQUAL "libvelmarix-dev")
    set(component development)
  elseif(package STREQUAL "velmarix-tools")
    set(component tools)
  else()
    set(component python)
  endif()
  set(changelog ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelog}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/${package}
                     COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/cmake/packaging/changelog > ${changelog}
                     DEPENDS ${PROJECT_SOURCE_DIR}/cmake/packaging/changelog)
  list(APPEND VELMARIX_CHANGELOGS ${changelog})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/packaging/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(velmarix_changelogs ALL DEPENDS ${VELMARIX_CHANGELOGS})

install(EXPORT VelmarixTargets NAMESPACE Velmarix:: DESTINATION ${VELMARIX_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelmarixConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VelmarixConfig.cmake
                              INSTALL_DESTINATION ${VELMARIX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelmarixConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelmarixConfig.cmake ${PROJECT_BINARY_DIR}/VelmarixConfigVersion.cmake
        DESTINATION ${VELMARIX_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so that a tree
# that was moved (a package unpacked into another root) still works.
file(RELATIVE_PATH VELMARIX_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" VELMARIX_PC_TO_PREFIX "${VELMARIX_PC_TO_PREFIX}")
set(VELMARIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(VELMARIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velmarix.pc.in ${PROJECT_BINARY_DIR}/velmarix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velmarix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

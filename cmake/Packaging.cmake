# Debian packages from the install rules: `cpack -G DEB` in the build directory
# makes one package per component:
#   libvelmarix2     the shared library (runtime)
#   libvelmarix-dev  headers, CMake package, velmarix.pc (development)
#   velmarix-tools   the velmarix and velmarix-sim programs, the simulated USB bus (tools)
#   python3-velmarix the Python binding (python)
# Configure the package build with -DCMAKE_INSTALL_PREFIX=/usr: GNUInstallDirs
# then puts the library in the architecture's directory (/usr/lib/x86_64-linux-gnu).
set(CPACK_PACKAGE_NAME velmarix)
set(CPACK_PACKAGE_VENDOR "Velmarix developers")
set(CPACK_PACKAGE_CONTACT "Velmarix developers <velmarix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Time-of-flight depth camera library")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
# Stripped: no debug information (which names the build tree) in the packages.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tools python)
if(TARGET velmarix_ros2)
  list(APPEND CPACK_COMPONENTS_ALL ros2)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# dpkg-shlibdeps fills in what the library and programs link against
# (libjpeg, libpng, the C++ runtime).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(VELMARIX_DEB_RUNTIME libvelmarix${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VELMARIX_DEB_RUNTIME})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelmarix-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velmarix-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${VELMARIX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
# dpkg-shlibdeps cannot see the library of the sibling package being built,
# so the programs' dependencies are written out.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${VELMARIX_DEB_RUNTIME} (= ${PROJECT_VERSION}), libc6, libstdc++6, libgcc-s1, libjpeg62-turbo, libpng16-16, libcivetweb1")
# The ROS 2 bridge library in a package of its own, which the programs need.
if(TARGET velmarix_ros2)
  set(VELMARIX_DEB_ROS2 libvelmarix-ros2-${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_ROS2_PACKAGE_NAME ${VELMARIX_DEB_ROS2})
  set(CPACK_DEBIAN_ROS2_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_ROS2_PACKAGE_DEPENDS "${VELMARIX_DEB_RUNTIME} (= ${PROJECT_VERSION}), ${VELMARIX_ROS2_DEB_DEPENDS}")
  set(CPACK_COMPONENT_ROS2_DESCRIPTION
      "Velmarix time-of-flight camera library: ROS 2 messages, MCAP files and DDS publishing")
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", ${VELMARIX_DEB_ROS2} (= ${PROJECT_VERSION})")
endif()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Velmarix time-of-flight camera library (shared library)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Velmarix headers, CMake package and pkg-config file")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-velmarix)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${VELMARIX_DEB_RUNTIME} (= ${PROJECT_VERSION}), python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-numpy")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Velmarix time-of-flight camera library: Python binding (ctypes)")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "velmarix command-line client, velmarix-sim simulated camera and the simulated USB bus")
include(CPack)

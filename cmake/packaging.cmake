# What `cmake --install` adds beside the targets that the components install:
# the CMake package configuration (targets, version file) and riltobcp.pc.
include(CMakePackageConfigHelpers)

set(RILTOBCP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/riltobcp)

# One export set, every target under riltobcp:: (the config file adds the
# pm_reg:: names of the register utilities as aliases).
install(EXPORT riltobcp-targets NAMESPACE riltobcp:: DESTINATION ${RILTOBCP_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/riltobcpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/riltobcpConfig.cmake
  INSTALL_DESTINATION ${RILTOBCP_CMAKE_DIR})
# Interfaces may still change between minor versions while the major is 0;
# from 1.0 on, the same major version is compatible.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(riltobcp_compatibility SameMinorVersion)
else()
  set(riltobcp_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/riltobcpConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY ${riltobcp_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/riltobcpConfig.cmake ${PROJECT_BINARY_DIR}/riltobcpConfigVersion.cmake
  DESTINATION ${RILTOBCP_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place,
# <prefix>/<libdir>/pkgconfig, one ".." per directory of that path.
set(RILTOBCP_PC_PREFIX_FROM_PCDIR "..")
string(REPLACE "/" ";" riltobcp_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(part IN LISTS riltobcp_libdir_parts)
  string(APPEND RILTOBCP_PC_PREFIX_FROM_PCDIR "/..")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/riltobcp.pc.in ${PROJECT_BINARY_DIR}/riltobcp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/riltobcp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed development files: the public headers, the CMake package
# (find_package(Hublane 3.12) gives Hublane::hublane and
# Hublane::module_sdk) and hublane.pc for pkg-config.

include(CMakePackageConfigHelpers)

# Every public header, the module constant headers among them, and the
# generated version header.
file(GLOB hublane_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/hublane/*.h)
install(FILES ${hublane_public_headers} ${HUBLANE_GENERATED_INCLUDE_DIR}/hublane/hublane_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hublane COMPONENT development)

install(EXPORT HublaneTargets NAMESPACE Hublane:: DESTINATION ${HUBLANE_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/templates/HublaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/HublaneConfig.cmake INSTALL_DESTINATION ${HUBLANE_INSTALL_CMAKEDIR})
# 3.12 is compatible with later 3.x, not with 4.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HublaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HublaneConfig.cmake ${PROJECT_BINARY_DIR}/HublaneConfigVersion.cmake
        DESTINATION ${HUBLANE_INSTALL_CMAKEDIR} COMPONENT development)

if(WIN32)
  set(HUBLANE_PC_LIBS "-lHublane")
else()
  set(HUBLANE_PC_LIBS "-lhublane")
endif()
# The prefix relative to the .pc file, so that the installed tree may move
# (and cmake --install --prefix may pick another prefix than configured).
file(RELATIVE_PATH HUBLANE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/hublane.pc.in ${PROJECT_BINARY_DIR}/hublane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/hublane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# Installation: the library and the console services it calls (with their
# SONAME links), the public header and the services' headers, vpdctl, the
# man pages, the sample store, a CMake package (find_package(ubnvpdm) gives
# ubnvpdm::ubnvpdm) and a pkg-config file (ubnvpdm.pc).
include(CMakePackageConfigHelpers)

set(UBNVPDM_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ubnvpdm)

# The installed library finds libxplat beside it, the installed tool both
# libraries in the prefix's library directory.
set_target_properties(ubnvpdm PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ubnvpdm xplat EXPORT ubnvpdmTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/ubnvpdm/frame/xvpd_struct.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ubnvpdm)
# xplat's include directory is part of the exported interface of both
# targets; its internal header stays out.
file(GLOB UBNVPDM_PLATFORM_HEADERS ${PROJECT_SOURCE_DIR}/platform/*.h)
list(FILTER UBNVPDM_PLATFORM_HEADERS EXCLUDE REGEX "_internal\\.h$")
install(FILES ${UBNVPDM_PLATFORM_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ubnvpdm/platform)

install(EXPORT ubnvpdmTargets NAMESPACE ubnvpdm:: DESTINATION ${UBNVPDM_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ubnvpdmConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ubnvpdmConfig.cmake
                              INSTALL_DESTINATION ${UBNVPDM_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ubnvpdmConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ubnvpdmConfig.cmake ${PROJECT_BINARY_DIR}/ubnvpdmConfigVersion.cmake
        DESTINATION ${UBNVPDM_PACKAGE_DIR})

# pkg-config: the prefix is found from the file's own place, so the package
# can be installed under any prefix (cmake --install --prefix).
file(RELATIVE_PATH UBNVPDM_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" UBNVPDM_PC_TO_PREFIX "${UBNVPDM_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ubnvpdm.pc.in ${PROJECT_BINARY_DIR}/ubnvpdm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ubnvpdm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/man/vpdctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/ubnvpdm.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/sample/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ubnvpdm/sample)

# vpdctl is defined later, in tools/: install it once the directory is read.
function(ubnvpdm_install_tool)
  set_target_properties(vpdctl PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS vpdctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ubnvpdm_install_tool)

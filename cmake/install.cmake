# Installation, in three components that become the Debian packages:
#   runtime      the library and the console services it calls, with their
#                SONAME links (libubnvpdm1);
#   development  the headers (the library's in include/ubnvpdm, the console
#                services' in include/xplat), the unversioned links, the
#                pkg-config files ubnvpdm.pc and xplat.pc, the CMake package
#                (find_package(ubnvpdm) gives ubnvpdm::ubnvpdm and
#                ubnvpdm::xplat) and ubnvpdm(3) (libubnvpdm-dev);
#   tool         vpdctl, vpdctl(1) and the sample store (vpdctl).
include(CMakePackageConfigHelpers)

set(UBNVPDM_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ubnvpdm)

# Installed under a prefix the system's loader does not search, the library
# finds libxplat beside it and the tool both libraries in the prefix's
# library directory; installed in a system directory (the packages), they
# carry no search path.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" UBNVPDM_LIBDIR_IS_SYSTEM)
if(UBNVPDM_LIBDIR_IS_SYSTEM EQUAL -1)
  set_target_properties(ubnvpdm PROPERTIES INSTALL_RPATH "$ORIGIN")
  set(VPDCTL_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
else()
  set(VPDCTL_INSTALL_RPATH "")
endif()

install(TARGETS ubnvpdm xplat EXPORT ubnvpdmTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${UBNVPDM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ubnvpdm COMPONENT development)
install(FILES ${XPLAT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xplat COMPONENT development)

install(EXPORT ubnvpdmTargets NAMESPACE ubnvpdm:: DESTINATION ${UBNVPDM_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ubnvpdmConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ubnvpdmConfig.cmake
                              INSTALL_DESTINATION ${UBNVPDM_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ubnvpdmConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ubnvpdmConfig.cmake ${PROJECT_BINARY_DIR}/ubnvpdmConfigVersion.cmake
        DESTINATION ${UBNVPDM_PACKAGE_DIR} COMPONENT development)

# pkg-config: installed in a system directory the files name the prefix;
# elsewhere the prefix is found from the file's own place, so that the files
# can be installed under any prefix (cmake --install --prefix).
if(UBNVPDM_LIBDIR_IS_SYSTEM EQUAL -1)
  file(RELATIVE_PATH UBNVPDM_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" UBNVPDM_PC_TO_PREFIX "${UBNVPDM_PC_TO_PREFIX}")
  set(UBNVPDM_PC_PREFIX "\${pcfiledir}/${UBNVPDM_PC_TO_PREFIX}")
else()
  set(UBNVPDM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(pc ubnvpdm xplat)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

# The man pages are installed compressed, as gzip -9n makes them (no name or
# time stamp: the same page gives the same bytes).
foreach(page IN ITEMS ubnvpdm.3 vpdctl.1 vpdctl-fleet.7)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
                     VERBATIM)
endforeach()
add_custom_target(ubnvpdm_man_pages ALL DEPENDS ${PROJECT_BINARY_DIR}/man/ubnvpdm.3.gz ${PROJECT_BINARY_DIR}/man/vpdctl.1.gz
                  ${PROJECT_BINARY_DIR}/man/vpdctl-fleet.7.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/ubnvpdm.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/man/vpdctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/man/vpdctl-fleet.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT tool)

# vpdctl and its sample store are defined later, in tools/: the tool is
# installed once the directory is read, the sample store there.
function(ubnvpdm_install_tool)
  set_target_properties(vpdctl PROPERTIES INSTALL_RPATH "${VPDCTL_INSTALL_RPATH}")
  install(TARGETS vpdctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ubnvpdm_install_tool)

# Debian packages from the install components (cpack --preset package, from
# a build configured for the prefix /usr as the preset "package" is):
#   libubnvpdm1     the component runtime
#   libubnvpdm-dev  the component development
#   vpdctl          the component tool
# Each carries the copyright file and the changelog in its share/doc folder;
# dpkg-shlibdeps fills in the dependencies on the system's libraries.
set(UBNVPDM_DEB_RELEASE 1)
set(UBNVPDM_DEB_VERSION ${PROJECT_VERSION}-${UBNVPDM_DEB_RELEASE})
set(UBNVPDM_DEB_DOCS ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz)

# gzip -n: no name or time stamp, so the same changelog gives the same bytes.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/changelog.Debian.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
                   VERBATIM)
add_custom_target(ubnvpdm_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)

# The documents go into the packages only, not into a plain installation.
set(UBNVPDM_DEB_COMPONENTS runtime development tool)
set(UBNVPDM_DEB_NAMES libubnvpdm1 libubnvpdm-dev vpdctl)
foreach(component name IN ZIP_LISTS UBNVPDM_DEB_COMPONENTS UBNVPDM_DEB_NAMES)
  install(FILES ${UBNVPDM_DEB_DOCS} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${name})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ubnvpdm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ubnvpdm developers <ubnvpdm@example.org>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${UBNVPDM_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${UBNVPDM_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE ubnvpdm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each package's staging folder; vpdctl's libraries
# lie in the folder of libubnvpdm1 beside it (that dependency is stated below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The first line of each description is the package's synopsis.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Vital Product Data manager of the service console - library
The shared library libubnvpdm keeps the Vital Product Data of the managed
machine's field-replaceable units, its configuration record and the
customer profile for the service console's components, which call it
through a C interface (xvpd_mgr over a chain of XVPD_STRUCT records).
This package also holds libxplat, the console services the library calls.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
# The control files get the modes Debian asks for (0644, scripts 0755),
# whatever modes the source tree gave them: an exported tree or a tarball
# has them as its umask left them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libubnvpdm1 (= ${UBNVPDM_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Vital Product Data manager of the service console - development files
The header xvpd_struct.h, the unversioned links of libubnvpdm and libxplat,
the pkg-config files ubnvpdm.pc and xplat.pc, the CMake package ubnvpdm and
the manual page ubnvpdm(3), for building console components that use the
library.  The console services' headers lie in a folder of their own.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libubnvpdm1 (= ${UBNVPDM_DEB_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "Vital Product Data manager of the service console - operator's tool
vpdctl shows, searches, changes, checks and decodes the console's Vital
Product Data store through the library, like any console component.  The
package holds vpdctl(1) and a small sample store to try it on.")

include(CPack)

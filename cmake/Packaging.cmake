# Installation and the Debian packages, built by `cpack -G DEB` in the build folder (into
# packages/):
#   driver_<version>_amd64.deb           the service: /usr/bin/driver (stripped), the default
#                                        configuration in /etc/driver, the message files, the
#                                        systemd unit, the maintainer scripts of packaging/deb
#   driver-dbgsym_<version>_amd64.ddeb   the service's debug symbols (/usr/lib/debug/.build-id)
#   libdriverlink-dev_<version>_amd64.deb  the driver client library: headers under
#                                        /usr/include/driverlink, static libraries, and the CMake
#                                        package (find_package(driverlink) -> driverlink::client)
# Build the installed targets first (`cmake --build build --target driver driverlink_client`);
# tests/package builds, installs and removes the packages. `cmake --install build --component
# driverlink --prefix DIR` installs the library alone.
include(CMakePackageConfigHelpers)

set(DRIVER_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The service. Absolute destinations: /etc and /lib belong to the system, not to the prefix.
install(TARGETS driver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT driver)
install(FILES ${CMAKE_SOURCE_DIR}/configs/config.yaml DESTINATION /etc/driver
        RENAME 00-config.yaml COMPONENT driver)
install(FILES ${DRIVER_PACKAGING_DIR}/50-package.yaml DESTINATION /etc/driver COMPONENT driver)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/configs/locales/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/driver/locales COMPONENT driver
        FILES_MATCHING PATTERN "*.yaml")
install(FILES ${DRIVER_PACKAGING_DIR}/driver.service DESTINATION /lib/systemd/system
        COMPONENT driver)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT driver)

# The driver client library. Its headers include the generated messages of the link as
# "driver/driver.pb.h"; they live in include/driverlink/proto, which the package adds.
install(TARGETS driverlink_client driverlink_proto EXPORT driverlinkTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT driverlink)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/driver-sim/client/include/driverlink
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT driverlink)
foreach(header IN LISTS DRIVERLINK_PROTO_HEADERS)
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR}/gen ${header})
  get_filename_component(folder ${rel} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/driverlink/proto/${folder}
          COMPONENT driverlink)
endforeach()
set(DRIVERLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/driverlink)
install(EXPORT driverlinkTargets NAMESPACE driverlink:: DESTINATION ${DRIVERLINK_CMAKE_DIR}
        COMPONENT driverlink)
configure_package_config_file(${DRIVER_PACKAGING_DIR}/driverlinkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/driverlinkConfig.cmake INSTALL_DESTINATION ${DRIVERLINK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/driverlinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/driverlinkConfig.cmake
        ${CMAKE_BINARY_DIR}/driverlinkConfigVersion.cmake
        DESTINATION ${DRIVERLINK_CMAKE_DIR} COMPONENT driverlink)
install(FILES ${CMAKE_SOURCE_DIR}/tools/driver-sim/client/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libdriverlink-dev COMPONENT driverlink)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "driver maintainers <driver@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL driver driverlink)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# Maintainer scripts 0755, control files 0644.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME driver)
set(CPACK_DEBIAN_DRIVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DRIVER_DESCRIPTION
    "driver-management service of the IoT platform\nDriver processes connect to it over gRPC; it hands them their configuration,\nforwards commands and tag writes, stores the history and answers a REST API\nunder /driver. Runs as the systemd unit driver.service.")
# The shared libraries it links, found by dpkg-shlibdeps; useradd for the service user.
set(CPACK_DEBIAN_DRIVER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DRIVER_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_DRIVER_PACKAGE_RECOMMENDS "redis-server, etcd-server")
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA
    ${DRIVER_PACKAGING_DIR}/deb/postinst ${DRIVER_PACKAGING_DIR}/deb/prerm
    ${DRIVER_PACKAGING_DIR}/deb/postrm ${DRIVER_PACKAGING_DIR}/deb/conffiles)
# Strips the binary in the package and keeps its symbols in driver-dbgsym (RelWithDebInfo).
set(CPACK_DEBIAN_DRIVER_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_DRIVERLINK_PACKAGE_NAME libdriverlink-dev)
set(CPACK_DEBIAN_DRIVERLINK_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DRIVERLINK_DESCRIPTION
    "library for writing drivers of the driver-management service\nA driver process uses it to connect to the service: the six streams of the\ndriver link with the driver's identity, answers to the service's requests from\nany thread, and the Event, CommandLog, UpdateTableData and HealthCheck calls.\nCMake: find_package(driverlink) and link driverlink::client.")
# The generated messages need the protobuf headers of the same version; the library, gRPC.
set(CPACK_DEBIAN_DRIVERLINK_PACKAGE_DEPENDS
    "libgrpc++-dev (>= 1.51), libgrpc++-dev (<< 1.52), libprotobuf-dev (>= 3.21), libprotobuf-dev (<< 3.22)")
set(CPACK_DEBIAN_DRIVERLINK_PACKAGE_SUGGESTS "cmake")

include(CPack)

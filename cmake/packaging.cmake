# The Debian package of the service (`cpack` in a build folder; scripts/package builds the release
# preset's and checks it): the binary, its systemd unit, its default configuration as a conffile,
# a manual page and the documents Debian asks for, all from deploy/debian/. Only what is installed
# here goes in: ydb-lite, the fakes and the tests have no install rules.

set(RV_PACKAGE_MAINTAINER "ruzovezu-vod developers <ruzovezu-vod@example.org>" CACHE STRING
    "Maintainer field of the Debian package, \"Name <address>\"")

set(rv_debian ${PROJECT_SOURCE_DIR}/deploy/debian)
set(rv_package_files ${PROJECT_BINARY_DIR}/package-files)

# Debian wants its changelog and manual pages compressed with gzip -9n (no name nor time stamp in
# the header, so that a rebuild gives the same bytes). The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP RV_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${rv_debian}/changelog.in ${rv_package_files}/changelog @ONLY)
find_program(RV_GZIP gzip REQUIRED)
foreach(pair "changelog|changelog.gz" "${rv_debian}/ruzovezu-vod.1|ruzovezu-vod.1.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  execute_process(COMMAND ${RV_GZIP} -9nc ${source} WORKING_DIRECTORY ${rv_package_files}
                  OUTPUT_FILE ${rv_package_files}/${target} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${rv_debian}/changelog.in ${rv_debian}/ruzovezu-vod.1)

# Relative destinations go under the package's prefix, /usr; the unit and the configuration have
# fixed places.
install(TARGETS ruzovezu-vod RUNTIME DESTINATION bin)
install(FILES ${rv_package_files}/ruzovezu-vod.1.gz DESTINATION share/man/man1)
install(FILES ${rv_debian}/copyright ${rv_package_files}/changelog.gz
        DESTINATION share/doc/ruzovezu-vod)
install(FILES ${rv_debian}/ruzovezu-vod.service DESTINATION /lib/systemd/system)
# The path the binary reads when given no --config (config/config.h, DefaultConfigPath).
install(FILES ${rv_debian}/config.json DESTINATION /etc/korvane/platform/plugins/ruzovezu-vod)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ruzovezu-vod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "connector between an analytics platform and YDB databases\n"
    "An HTTP service that describes its connection form to the platform, checks\n"
    "connections, lists tables, describes and previews queries, streams whole\n"
    "query results as JSON records and runs aggregate queries against YDB. It\n"
    "registers with the platform's discovery service, ships its logs to a\n"
    "RabbitMQ broker and serves Prometheus metrics.")
# The shared libraries the binary links (dpkg-shlibdeps), the time zone database that YDB's zoned
# timestamps are read with, and the certificate authorities of grpcs connections.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${rv_debian}/conffiles ${rv_debian}/postinst ${rv_debian}/prerm ${rv_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

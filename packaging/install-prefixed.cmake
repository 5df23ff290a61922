# Runs at install time, after install-paths.cmake, MEROVANE_PACKAGING_DIR and
# MEROVANE_DEBIAN_CHANGELOG are set. Installs the files whose place or content depends on this
# install (its prefix, or the maintainer of the package being made):
#   <prefix>/lib/systemd/system/merovane.service, naming <prefix>/bin/merovane
#   the configuration file, into MEROVANE_CONFIG_DIR
#   <prefix>/share/doc/merovane/changelog.gz, the Debian changelog naming the maintainer
#   /usr/share/lintian/overrides/merovane, for prefix /usr only (where lintian looks)
# DESTDIR is honoured as by every other install rule.

# The unit is written straight into place (no intermediate file in the build tree, so that
# installs running at the same time share none).
set(unit "${MEROVANE_DESTDIR}${MEROVANE_PREFIX}/lib/systemd/system/merovane.service")
message(STATUS "Installing: ${unit}")
configure_file("${MEROVANE_PACKAGING_DIR}/merovane.service.in" "${unit}" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")

# The configuration file is the operator's once installed: an install over an existing one
# leaves it as it is. Mode 0600, since it may hold the database password.
if(EXISTS "${MEROVANE_DESTDIR}${MEROVANE_CONFIG_FILE}")
  message(STATUS "Keeping: ${MEROVANE_DESTDIR}${MEROVANE_CONFIG_FILE} (installed before)")
else()
  file(INSTALL "${MEROVANE_PACKAGING_DIR}/merovane.default"
    DESTINATION "${MEROVANE_CONFIG_DIR}" RENAME merovane
    PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

# The Debian changelog, converted from CHANGELOG.md at build time, with the maintainer of the
# package (maintainer.cmake) in its trailer lines: the person who builds it, as in `make deb`.
# gzip -9n: the highest compression, and no name or time stamp in the header, so that the same
# sources and maintainer give the same bytes.
include("${MEROVANE_PACKAGING_DIR}/maintainer.cmake")
merovane_maintainer(maintainer note)
if(note)
  message(STATUS "${note}")
endif()
file(READ "${MEROVANE_DEBIAN_CHANGELOG}" changelog)
string(REPLACE "\n -- @MAINTAINER@  " "\n -- ${maintainer}  " changelog "${changelog}")
set(changelog_file "${MEROVANE_DESTDIR}${MEROVANE_DOCDIR}/changelog")
message(STATUS "Installing: ${changelog_file}.gz")
file(WRITE "${changelog_file}" "${changelog}")
execute_process(COMMAND gzip -9nf "${changelog_file}" RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "merovane: gzip ${changelog_file} failed: ${gzip_status}")
endif()
file(CHMOD "${changelog_file}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${changelog_file}.gz")

# The configuration file's mode 0600 stays (it may hold the database password), so lintian is
# told why it differs from 0644.
if(MEROVANE_PREFIX STREQUAL "/usr")
  file(INSTALL "${MEROVANE_PACKAGING_DIR}/lintian-overrides"
    DESTINATION "${MEROVANE_PREFIX}/share/lintian/overrides" RENAME merovane
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# Runs at install time, after install-paths.cmake and MEROVANE_PACKAGING_DIR are set. Installs
# the two files whose place or content depends on the prefix of this install:
#   <prefix>/lib/systemd/system/merovane.service, naming <prefix>/bin/merovane
#   the configuration file, into MEROVANE_CONFIG_DIR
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

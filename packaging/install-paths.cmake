# Runs at install time, before anything is installed: works out from the prefix of this
# install (cmake --install --prefix, make install PREFIX=..., CPack's /usr) the paths that the
# unit names, and refuses a prefix or DESTDIR that is not absolute, since the unit cannot name
# a relative path.
#   MEROVANE_PREFIX       the prefix, without a trailing slash ("" for /)
#   MEROVANE_BINDIR       <prefix>/bin
#   MEROVANE_DOCDIR       <prefix>/share/doc/merovane
#   MEROVANE_CONFIG_DIR   /etc/default for prefix /usr (and /), else <prefix>/etc/default
#   MEROVANE_CONFIG_FILE  MEROVANE_CONFIG_DIR/merovane
#   MEROVANE_DESTDIR      $ENV{DESTDIR}

set(MEROVANE_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${MEROVANE_PREFIX}")
  message(FATAL_ERROR "merovane: the install prefix must be an absolute path, not '${MEROVANE_PREFIX}'")
endif()
set(MEROVANE_DESTDIR "$ENV{DESTDIR}")
if(MEROVANE_DESTDIR AND NOT IS_ABSOLUTE "${MEROVANE_DESTDIR}")
  message(FATAL_ERROR "merovane: DESTDIR must be an absolute path, not '${MEROVANE_DESTDIR}'")
endif()
cmake_path(NORMAL_PATH MEROVANE_PREFIX)
string(REGEX REPLACE "/+$" "" MEROVANE_PREFIX "${MEROVANE_PREFIX}")

if(MEROVANE_PREFIX STREQUAL "/usr" OR MEROVANE_PREFIX STREQUAL "")
  set(MEROVANE_CONFIG_DIR /etc/default)
else()
  set(MEROVANE_CONFIG_DIR "${MEROVANE_PREFIX}/etc/default")
endif()
set(MEROVANE_BINDIR "${MEROVANE_PREFIX}/bin")
set(MEROVANE_DOCDIR "${MEROVANE_PREFIX}/share/doc/merovane")
set(MEROVANE_CONFIG_FILE "${MEROVANE_CONFIG_DIR}/merovane")

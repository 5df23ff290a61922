# Read by cpack when it makes the package (CPACK_PROJECT_CONFIG_FILE): the maintainer is taken
# from the environment of `make deb`, not from the one of the build.
include("${CPACK_MEROVANE_PACKAGING_DIR}/maintainer.cmake")
merovane_maintainer(maintainer note)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
if(note)
  message(NOTICE "${note}")
endif()

# The package's maintainer is whoever builds it, named as Debian's own tools name them (dch,
# debchange): from the environment at the time the package is made.
#   MAINTAINER                 "Name <address>", used as it is
#   DEBFULLNAME and DEBEMAIL   the name and the address; DEBEMAIL may be "Name <address>",
#                              whose name counts when DEBFULLNAME is not set
# merovane_maintainer(OUT NOTE) sets OUT to "Name <address>". When neither is set, OUT is a
# placeholder and NOTE one line that says so (empty otherwise). A MAINTAINER or DEBEMAIL
# without an address is a fatal error, since it cannot be what was meant.

set(MEROVANE_PLACEHOLDER_MAINTAINER "Unknown Maintainer <maintainer@localhost>")

function(merovane_maintainer out note)
  set(name "")
  set(address "")
  if(NOT "$ENV{MAINTAINER}" STREQUAL "")
    if(NOT "$ENV{MAINTAINER}" MATCHES "^([^<>]*[^<> ]) *<([^<> ]+@[^<> ]+)>$")
      message(FATAL_ERROR "merovane: MAINTAINER must be \"Name <address>\", not \"$ENV{MAINTAINER}\"")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(address "${CMAKE_MATCH_2}")
  elseif(NOT "$ENV{DEBEMAIL}" STREQUAL "")
    if("$ENV{DEBEMAIL}" MATCHES "^([^<>]*[^<> ]) *<([^<> ]+@[^<> ]+)>$")
      set(name "${CMAKE_MATCH_1}")
      set(address "${CMAKE_MATCH_2}")
    elseif("$ENV{DEBEMAIL}" MATCHES "^[^<> ]+@[^<> ]+$")
      set(address "$ENV{DEBEMAIL}")
    else()
      message(FATAL_ERROR "merovane: DEBEMAIL must be an address or \"Name <address>\", not \"$ENV{DEBEMAIL}\"")
    endif()
    if(NOT "$ENV{DEBFULLNAME}" STREQUAL "")
      set(name "$ENV{DEBFULLNAME}")
    endif()
  endif()
  if(name STREQUAL "" OR address STREQUAL "")
    set(${out} "${MEROVANE_PLACEHOLDER_MAINTAINER}" PARENT_SCOPE)
    set(${note} "merovane: no maintainer given (set DEBFULLNAME and DEBEMAIL, or MAINTAINER): the package names the placeholder \"${MEROVANE_PLACEHOLDER_MAINTAINER}\"" PARENT_SCOPE)
  else()
    set(${out} "${name} <${address}>" PARENT_SCOPE)
    set(${note} "" PARENT_SCOPE)
  endif()
endfunction()

# Build step: writes the SHA-384 (hexadecimal) of every library file named in MANIFEST, one
# "HEX PATH" line each, to OUTPUT. bindata_gen compares them with the pinned values.
# Usage: cmake -DDIR=... -DMANIFEST=... -DOUTPUT=... -P hash_files.cmake
file(STRINGS "${MANIFEST}" lines REGEX "^[^#]")
set(out "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" path "${line}")
  file(SHA384 "${DIR}/${path}" hash)
  string(APPEND out "${hash} ${path}\n")
endforeach()
file(WRITE "${OUTPUT}" "${out}")

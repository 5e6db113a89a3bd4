# The bundle's payload: the launcher and the three stages as RCDATA resources
# 1 to 4 of its image, and their names, sizes and SHA-256 in payload.h, which
# the bundle checks each file against once written; and the commit it is
# built from and its file name, which bundle.rc writes in its version
# information.
#
# Included, it defines bundle_payload(FOLDER NAME COMMIT LAUNCHER STAGE1
# STAGE2 STAGE3), which has the build write FOLDER/payload.rc and
# FOLDER/payload.h for the bundle NAME.exe; run as a script (cmake -P) with
# FOLDER, NAME, COMMIT and FILES set, it writes them.
set(bundle_names main-setup.exe 1.bat 2.bat 3.exe)

if(CMAKE_SCRIPT_MODE_FILE)
  string(CONCAT rc "// Made by payload.cmake.\n#define COMMIT \"${COMMIT}\"\n"
                "#define ORIGINAL_FILENAME \"${NAME}.exe\"\n#include \"bundle.rc\"\n\n")
  string(CONCAT header "// Made by payload.cmake.\n#pragma once\n\nstruct Carried {\n    const wchar_t *name;\n"
                "    int resource;\n    DWORD size;\n    UCHAR sha256[32];\n};\n\nconstexpr Carried carried[] = {\n")
  set(resource 0)
  foreach(file IN LISTS FILES)
    list(GET bundle_names ${resource} name)
    math(EXPR resource "${resource} + 1")
    file(SIZE "${file}" size)
    file(SHA256 "${file}" sha256)
    string(REGEX REPLACE "(..)" "0x\\1," bytes "${sha256}")
    string(APPEND rc "${resource} RCDATA \"${file}\"\n")
    string(APPEND header "    {L\"${name}\", ${resource}, ${size}, {${bytes}}},\n")
  endforeach()
  file(WRITE "${FOLDER}/payload.rc" "${rc}")
  file(WRITE "${FOLDER}/payload.h" "${header}};\n")
  return()
endif()

function(bundle_payload folder name commit)
  add_custom_command(OUTPUT ${folder}/payload.rc ${folder}/payload.h
                     COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DNAME=${name} -DCOMMIT=${commit} "-DFILES=${ARGN}"
                             -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
                     DEPENDS ${ARGN} ${CMAKE_CURRENT_FUNCTION_LIST_FILE} VERBATIM)
endfunction()

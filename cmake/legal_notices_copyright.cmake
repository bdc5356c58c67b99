# Writes the Debian copyright file from the legal-notice tree, in the form `wattlark -legal`
# prints it: the tree walked depth first, the entries of each directory in byte order of
# their names, and for each file "# PATH", an empty line, its text and one more line feed.
#
# In: WATTLARK_LEGAL_NOTICES_DIR, WATTLARK_COPYRIGHT_FILE.

if(NOT EXISTS "${WATTLARK_LEGAL_NOTICES_DIR}/LICENSE.txt")
  message(FATAL_ERROR "${WATTLARK_LEGAL_NOTICES_DIR}/LICENSE.txt is missing: "
                      "the package needs the legal notices for its copyright file")
endif()

function(wattlark_append_notices directory prefix)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${directory}" "${directory}/*")
  list(SORT entries COMPARE STRING CASE SENSITIVE)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${directory}/${entry}")
      wattlark_append_notices("${directory}/${entry}" "${prefix}${entry}/")
    else()
      file(READ "${directory}/${entry}" text)
      file(APPEND "${WATTLARK_COPYRIGHT_FILE}" "# ${prefix}${entry}\n\n${text}\n")
    endif()
  endforeach()
endfunction()

get_filename_component(copyright_dir "${WATTLARK_COPYRIGHT_FILE}" DIRECTORY)
file(MAKE_DIRECTORY "${copyright_dir}")
file(WRITE "${WATTLARK_COPYRIGHT_FILE}" "")
wattlark_append_notices("${WATTLARK_LEGAL_NOTICES_DIR}" "")
message(STATUS "Installing: ${WATTLARK_COPYRIGHT_FILE}")

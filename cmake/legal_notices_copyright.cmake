# Writes the Debian copyright file from the legal-notice tree, in the form `wattlark -legal`
# prints it: the tree walked depth first, the entries of each directory in byte order of
# their names, and for each file "# PATH", an empty line, its text and one more line feed.
# A licence whose full text every Debian system has in /usr/share/common-licenses is not
# repeated: from its title to the end of the notice, the file points there instead.
#
# In: WATTLARK_LEGAL_NOTICES_DIR, WATTLARK_COPYRIGHT_FILE.

if(NOT EXISTS "${WATTLARK_LEGAL_NOTICES_DIR}/LICENSE.txt")
  message(FATAL_ERROR "${WATTLARK_LEGAL_NOTICES_DIR}/LICENSE.txt is missing: "
                      "the package needs the legal notices for its copyright file")
endif()

# Title of the licence text as the notices set it | name in /usr/share/common-licenses |
# the licence as a reader knows it.
set(common_licenses
    "GNU LESSER GENERAL PUBLIC LICENSE[ \t]*\n[ \t]*Version 2\\.1,|LGPL-2.1|GNU Lesser General Public License, version 2.1"
    "GNU GENERAL PUBLIC LICENSE[ \t]*\n[ \t]*Version 3,|GPL-3|GNU General Public License, version 3"
    "Apache License[ \t]*\n[ \t]*Version 2\\.0,|Apache-2.0|Apache License, version 2.0")

# Cuts the first licence of the table found in the text, from the start of its title line.
function(wattlark_point_to_common_license text_variable)
  set(text "${${text_variable}}")
  foreach(entry IN LISTS common_licenses)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 title)
    list(GET fields 1 file)
    list(GET fields 2 name)
    string(REGEX MATCH "\n[ \t]*${title}" found "${text}")
    if(found)
      string(FIND "${text}" "${found}" start)
      string(SUBSTRING "${text}" 0 ${start} text)
      string(REGEX REPLACE "[ \t\n]+$" "" text "${text}")
      string(APPEND text "\n\n(The full text of the ${name}, is in\n"
                         "/usr/share/common-licenses/${file} on Debian systems; "
                         "`wattlark -legal` prints it.)\n")
      break()
    endif()
  endforeach()
  set(${text_variable} "${text}" PARENT_SCOPE)
endfunction()

function(wattlark_append_notices directory prefix)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${directory}" "${directory}/*")
  list(SORT entries COMPARE STRING CASE SENSITIVE)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${directory}/${entry}")
      wattlark_append_notices("${directory}/${entry}" "${prefix}${entry}/")
    else()
      file(READ "${directory}/${entry}" text)
      wattlark_point_to_common_license(text)
      file(APPEND "${WATTLARK_COPYRIGHT_FILE}" "# ${prefix}${entry}\n\n${text}\n")
    endif()
  endforeach()
endfunction()

get_filename_component(copyright_dir "${WATTLARK_COPYRIGHT_FILE}" DIRECTORY)
file(MAKE_DIRECTORY "${copyright_dir}")
file(WRITE "${WATTLARK_COPYRIGHT_FILE}" "")
wattlark_append_notices("${WATTLARK_LEGAL_NOTICES_DIR}" "")
message(STATUS "Installing: ${WATTLARK_COPYRIGHT_FILE}")

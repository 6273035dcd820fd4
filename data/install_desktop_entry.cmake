# Run by `cmake --install`: writes the desktop entry with Exec pointing at
# the binary under the prefix of this install and installs it.
# MIVRA_DESKTOP_TEMPLATE, MIVRA_DESKTOP_WORK and MIVRA_DESKTOP_DIR come from
# data/CMakeLists.txt.
set(_exec "${CMAKE_INSTALL_PREFIX}/bin/mivra-grammar")
# An argument holding a reserved character is quoted, and inside the quotes
# ", `, $ and \ take a backslash, as freedesktop.org's desktop entry format
# asks of its Exec key.
if(_exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  string(REPLACE "\"" "\\\"" _exec "${_exec}")
  string(REPLACE "`" "\\`" _exec "${_exec}")
  string(REPLACE "$" "\\$" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
# The value is a string of the entry file: its own backslashes doubled, and
# % is the field-code escape.
string(REPLACE "\\" "\\\\" _exec "${_exec}")
string(REPLACE "%" "%%" _exec "${_exec}")
set(MIVRA_EXEC "${_exec}")
configure_file("${MIVRA_DESKTOP_TEMPLATE}" "${MIVRA_DESKTOP_WORK}/mivra-grammar.desktop" @ONLY)
if(IS_ABSOLUTE "${MIVRA_DESKTOP_DIR}")
  set(_dest "${MIVRA_DESKTOP_DIR}")
else()
  set(_dest "${CMAKE_INSTALL_PREFIX}/${MIVRA_DESKTOP_DIR}")
endif()
file(INSTALL DESTINATION "${_dest}" TYPE FILE FILES "${MIVRA_DESKTOP_WORK}/mivra-grammar.desktop")

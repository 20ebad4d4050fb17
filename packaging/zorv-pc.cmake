# Run at installation (see cmake/install.cmake): writes zorv.pc into the
# library directory for the prefix of this installation, so that an install
# under another prefix than the configured one (cmake --install --prefix)
# gets a file that names its own directories.

# file(INSTALL) puts DESTDIR in front of its destination itself; the file
# written here is given the whole path.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${ZORV_PC_${kind}}")
    set(directory_${kind} "${ZORV_PC_${kind}}")
  else()
    set(directory_${kind} "\${prefix}/${ZORV_PC_${kind}}")
  endif()
endforeach()
set(libdir "${directory_LIBDIR}")
set(includedir "${directory_INCLUDEDIR}")
set(version "${ZORV_PC_VERSION}")
set(libs_private "${ZORV_PC_LIBS_PRIVATE}")
string(REPLACE "\${prefix}" "${prefix}" pc_directory "${libdir}/pkgconfig")
set(pc_file "$ENV{DESTDIR}${pc_directory}/zorv.pc")
message(STATUS "Installing: ${pc_file}")
configure_file("${ZORV_PC_TEMPLATE}" "${pc_file}" @ONLY)
file(CHMOD "${pc_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_directory}/zorv.pc")

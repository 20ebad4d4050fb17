# Run at the end of the installation of each package's files (see
# cmake/install.cmake), with ZORV_PACKAGE the package's name, ZORV_BINARIES
# its program or shared library, ZORV_ARCHIVES its static library and
# ZORV_MANUAL_PAGES its manual pages (paths under the prefix, each list maybe
# empty).
#
# With a stripping install (make install-strip, and the Debian packages) the
# sections that only name the compilers go as well, as Debian's own
# stripping does; a static library loses its debugging information and
# those sections and keeps its symbols (and its members' dates and owners
# are zeros). A Debian package then also gets what Debian's policy asks of
# one: the manual pages compressed, the copyright file, the changelog
# (compressed) and the lintian overrides where there are some.
# ZORV_DEBIAN_PACKAGE is set by CPack only; a plain install is left as it
# is.

# file(INSTALL) puts DESTDIR in front of its destination itself; the other
# commands are given the whole path.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

if(CMAKE_INSTALL_DO_STRIP)
  foreach(binary IN LISTS ZORV_BINARIES)
    execute_process(COMMAND "${ZORV_STRIP}" --remove-section=.comment --remove-section=.note "${root}/${binary}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  foreach(archive IN LISTS ZORV_ARCHIVES)
    execute_process(COMMAND "${ZORV_STRIP}" --strip-debug --remove-section=.comment --remove-section=.note
                            --enable-deterministic-archives "${root}/${archive}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

if(ZORV_DEBIAN_PACKAGE)
  set(share "${CMAKE_INSTALL_PREFIX}/${ZORV_DATAROOTDIR}")
  set(doc "${root}/${ZORV_DATAROOTDIR}/doc/${ZORV_PACKAGE}")
  set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL "${ZORV_SOURCE_DIR}/packaging/debian/copyright" DESTINATION "${share}/doc/${ZORV_PACKAGE}"
       PERMISSIONS ${readable})
  set(overrides "${ZORV_SOURCE_DIR}/packaging/debian/${ZORV_PACKAGE}.lintian-overrides")
  if(EXISTS "${overrides}")
    file(INSTALL "${overrides}" DESTINATION "${share}/lintian/overrides" RENAME ${ZORV_PACKAGE}
         PERMISSIONS ${readable})
  endif()
  # gzip -n: no name and no time in the compressed file, so that the
  # package is the same whenever it is built.
  execute_process(COMMAND gzip -9nc "${ZORV_SOURCE_DIR}/packaging/debian/changelog"
                  OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${doc}/changelog.gz" PERMISSIONS ${readable})
  foreach(page IN LISTS ZORV_MANUAL_PAGES)
    execute_process(COMMAND gzip -9nf "${root}/${page}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

# Run at the end of the install step (see CMakeLists.txt).
#
# With a stripping install (make install-strip, and the Debian package) the
# sections that only name the compilers go as well, as Debian's own
# stripping does. The Debian package then also gets what Debian's policy
# asks of one: the manual page compressed, the copyright file, the changelog
# (compressed) and the lintian overrides. ZORV_DEBIAN_PACKAGE is set by
# CPack only; a plain install is left as it is.

# file(INSTALL) puts DESTDIR in front of its destination itself; the other
# commands are given the whole path.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND "${ZORV_STRIP}" --remove-section=.comment --remove-section=.note
                          "${root}/${ZORV_BINDIR}/zorv"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()

if(ZORV_DEBIAN_PACKAGE)
  set(share "${CMAKE_INSTALL_PREFIX}/${ZORV_DATAROOTDIR}")
  set(doc "${root}/${ZORV_DATAROOTDIR}/doc/zorv")
  set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL "${ZORV_SOURCE_DIR}/packaging/debian/copyright" DESTINATION "${share}/doc/zorv"
       PERMISSIONS ${readable})
  file(INSTALL "${ZORV_SOURCE_DIR}/packaging/debian/lintian-overrides" DESTINATION "${share}/lintian/overrides"
       RENAME zorv PERMISSIONS ${readable})
  # gzip -n: no name and no time in the compressed file, so that the
  # package is the same whenever it is built.
  execute_process(COMMAND gzip -9nc "${ZORV_SOURCE_DIR}/packaging/debian/changelog"
                  OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -9nf "${root}/${ZORV_MANDIR}/man1/zorv.1" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${doc}/changelog.gz" PERMISSIONS ${readable})
endif()

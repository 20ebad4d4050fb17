# Installation and the Debian packages. The installed files fall into three
# components, one per package of "make package":
#   program      zorv: the program, its manual page and its bash completion;
#   library      libzorv1: the shared library libzorv.so.1;
#   development  libzorv-dev: zorv.h, the static library, the libzorv.so
#                link, zorv.pc, the CMake package and the library's manual
#                page.
# Everything here names the libraries by their targets, wherever their
# sources live. The directories are GNUInstallDirs', except that on Debian
# the library directory is lib/<multiarch> under every prefix, as Debian's
# own builds set it: the plain lib that GNUInstallDirs gives for a prefix
# other than /usr is taken for lib/<multiarch>. The directory is chosen when
# the build is configured, and so an install under /usr ("make install
# PREFIX=/usr", the packages) from a build configured for /usr/local still
# puts the libraries where Debian's loader, pkg-config and CMake look;
# /usr/local/lib/<multiarch> is on their paths too. Any other
# CMAKE_INSTALL_LIBDIR given is kept. zorv.pc is written at installation,
# for the prefix then.
include(GNUInstallDirs)
if(CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version
   AND NOT CMAKE_CROSSCOMPILING)
  set_property(CACHE CMAKE_INSTALL_LIBDIR PROPERTY VALUE lib/${CMAKE_LIBRARY_ARCHITECTURE})
  GNUInstallDirs_get_absolute_install_dir(CMAKE_INSTALL_FULL_LIBDIR CMAKE_INSTALL_LIBDIR LIBDIR)
endif()
include(CMakePackageConfigHelpers)
set(zorv_cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zorv)

install(TARGETS zorv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES doc/zorv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES completion/zorv DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        COMPONENT program)

install(TARGETS libzorv_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS libzorv_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/zorv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES doc/libzorv.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# The CMake package: find_package(zorv) gives zorv::zorv, the shared
# library, and zorv::zorv_static, the static one. Its files find the prefix
# from where they are, so that a staged or moved installation is found as
# well. The names of the libraries' files follow from the targets' own.
get_target_property(zorv_shared_name libzorv_shared OUTPUT_NAME)
get_target_property(zorv_soversion libzorv_shared SOVERSION)
get_target_property(zorv_static_name libzorv_static OUTPUT_NAME)
set(ZORV_SHARED_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}${zorv_shared_name}${CMAKE_SHARED_LIBRARY_SUFFIX})
set(ZORV_SONAME ${ZORV_SHARED_FILE}.${zorv_soversion})
set(ZORV_STATIC_FILE ${CMAKE_STATIC_LIBRARY_PREFIX}${zorv_static_name}${CMAKE_STATIC_LIBRARY_SUFFIX})
configure_package_config_file(packaging/zorv-config.cmake.in ${CMAKE_BINARY_DIR}/packaging/zorv-config.cmake
  INSTALL_DESTINATION ${zorv_cmake_package_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/zorv-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zorv-config.cmake
              ${CMAKE_BINARY_DIR}/packaging/zorv-config-version.cmake
        DESTINATION ${zorv_cmake_package_dir} COMPONENT development)

# The pkg-config file, for the prefix of the installation. The static
# library needs what the engine links: the C++ library, libm and threads.
install(CODE "
  set(ZORV_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/zorv.pc.in\")
  set(ZORV_PC_VERSION \"${PROJECT_VERSION}\")
  set(ZORV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZORV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ZORV_PC_LIBS_PRIVATE \"-lstdc++ -lm -lpthread\")" COMPONENT development)
install(SCRIPT packaging/zorv-pc.cmake COMPONENT development)

# Then, for each package's files, what a stripping install and the Debian
# package add (see the script): the package's name, its program or shared
# library, its static library and its manual pages.
function(zorv_install_finish component package binaries archives manual_pages)
  install(CODE "
    set(ZORV_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(ZORV_STRIP \"${CMAKE_STRIP}\")
    set(ZORV_DATAROOTDIR \"${CMAKE_INSTALL_DATAROOTDIR}\")
    set(ZORV_PACKAGE \"${package}\")
    set(ZORV_BINARIES \"${binaries}\")
    set(ZORV_ARCHIVES \"${archives}\")
    set(ZORV_MANUAL_PAGES \"${manual_pages}\")" COMPONENT ${component})
  install(SCRIPT packaging/debian/install.cmake COMPONENT ${component})
endfunction()
set(zorv_library_package libzorv${PROJECT_VERSION_MAJOR})
zorv_install_finish(program zorv "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:zorv>" ""
                    "${CMAKE_INSTALL_MANDIR}/man1/zorv.1")
zorv_install_finish(library ${zorv_library_package} "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:libzorv_shared>" ""
                    "")
zorv_install_finish(development libzorv-dev "" "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:libzorv_static>"
                    "${CMAKE_INSTALL_MANDIR}/man3/libzorv.3")

# The Debian packages of the same files ("make package"), one per component,
# each with its copyright file and changelog, and the manual pages
# compressed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library development)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_CUSTOM_INSTALL_VARIABLES ZORV_DEBIAN_PACKAGE=TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zorv maintainers <maintainers@zorv.invalid>")
# The dependencies, with their versions, are those of the libraries each
# package's binaries link (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME zorv)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "archiver for LZH archives
Zorv lists, extracts, tests, adds, updates and deletes members of LZH
archives, the format of many Japanese and MS-DOS era archives, BIOS images
and game data. It reads header levels 0 to 3 and every method of the format
(-lh0- to -lh7-, -lhx-, -lzs-, -lz5-, -lz4-, -pm0- and -pm2-), compresses
with -lh5-, -lh6-, -lh7- and -lh1-, converts Japanese member names, and
never rewrites an archive in place.")

set(zorv_library_description "LZH archives read and written by programs, with the engine of Zorv.
It reads archives of header levels 0 to 3 and every method of the format
from a file, a descriptor, memory or callbacks, gives members' data in
pieces with bounded memory, finds archives embedded in other files, and
codes bare method streams (-lh1-, -lh5-, -lh6-, -lh7-). Its calls are C,
with opaque handles that threads use independently.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${zorv_library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "library for LZH archives
${zorv_library_description}
.
This package holds the shared library.")
# The shlibs file (made by CPack for the package that holds a shared
# library) and the symbols file: every call at version ZORV_1 came with
# 1.2.0, so that a program built against the library needs 1.2.0 or later.
# Calls added in a later version go to a version node of their own in the
# library's version script, with a line of that version in the symbols
# file. The loader's cache is rebuilt by dpkg's trigger. CPack would also
# write a postinst and a postrm running ldconfig for a library under
# /usr/lib, unless the control files given include scripts of those names;
# it passes over (with a warning) a file given that does not exist, so that
# naming the two scripts, never made, keeps the package free of maintainer
# scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(zorv_library_control ${CMAKE_BINARY_DIR}/packaging/library)
configure_file(packaging/debian/libzorv.symbols.in ${zorv_library_control}/symbols @ONLY)
configure_file(packaging/debian/libzorv.triggers ${zorv_library_control}/triggers COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${zorv_library_control}/symbols ${zorv_library_control}/triggers
    ${zorv_library_control}/not-made/postinst ${zorv_library_control}/not-made/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzorv-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${zorv_library_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "library for LZH archives (development files)
${zorv_library_description}
.
This package holds the header zorv.h, the static library, the pkg-config
file zorv.pc, the CMake package zorv and the manual page libzorv(3).")
include(CPack)

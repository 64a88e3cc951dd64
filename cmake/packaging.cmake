# Installation extras and the Debian package (`make package`, or `cpack -G DEB`
# in a build directory).
#
# The service unit names the binary by its path in the package
# (/usr/bin/vistrel); an install under another prefix rewrites that path in
# the installed copy.
#
# What is installed, and so packaged, is built with a store limit of
# VISTREL_PACKAGE_DBLIMIT (a million entries besides the placeholder): the
# service of a user's machine holds what a user has. When the build's own
# limit differs (the default 50, which the tests check), the installed binary
# is a second link of the same objects with a store of that limit.
set(VISTREL_PACKAGE_DBLIMIT 1000000 CACHE STRING "Store limit of the installed and packaged binary")
if(NOT VISTREL_PACKAGE_DBLIMIT MATCHES "^[1-9][0-9]*$" OR VISTREL_PACKAGE_DBLIMIT GREATER 2000000000)
  message(FATAL_ERROR "VISTREL_PACKAGE_DBLIMIT must be a whole number from 1 to 2000000000, not '${VISTREL_PACKAGE_DBLIMIT}'")
endif()
if(VISTREL_PACKAGE_DBLIMIT EQUAL VISTREL_DBLIMIT)
  install(TARGETS vistrel RUNTIME DESTINATION bin)
else()
  add_vistrel_core(vistrel_core_packaged ${VISTREL_PACKAGE_DBLIMIT})
  add_vistrel_executable(vistrel_packaged vistrel_core_packaged)
  set_target_properties(vistrel_packaged PROPERTIES
    OUTPUT_NAME vistrel RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/packaged)
  install(TARGETS vistrel_packaged RUNTIME DESTINATION bin)
endif()

# Debian wants man pages and the changelog compressed, reproducibly (-n: no
# name or time stamp in the gzip header).
set(VISTREL_MANPAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/vistrel.1.gz)
set(VISTREL_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${VISTREL_MANPAGE_GZ}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/vistrel.1 > ${VISTREL_MANPAGE_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/vistrel.1)
add_custom_command(OUTPUT ${VISTREL_CHANGELOG_GZ}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${VISTREL_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(vistrel_docs ALL DEPENDS ${VISTREL_MANPAGE_GZ} ${VISTREL_CHANGELOG_GZ})

install(FILES ${VISTREL_MANPAGE_GZ} DESTINATION share/man/man1)
install(FILES ${VISTREL_CHANGELOG_GZ} packaging/copyright DESTINATION share/doc/vistrel)

# The units, with the helper's path for the prefix installed to; the
# settings file only when there is none, so a reinstall keeps an admin's
# edits (the package's copy is a conffile, which dpkg looks after).
install(CODE "
  foreach(unit vistrel.service vistrel-dump.service vistrel-dump.timer)
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/\${unit}\" text)
    string(REPLACE \"/usr/bin/vistrel \" \"\${CMAKE_INSTALL_PREFIX}/bin/vistrel \" text \"\${text}\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/\${unit}\" \"\${text}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/\${unit}\")
  endforeach()
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/default/vistrel\")
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/default\" DESTINATION /etc/default
         RENAME vistrel PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")

# The photos page's unit (package vistrel-photos) gets the token through it.
install(FILES packaging/vistrel-photos-token.conf DESTINATION lib/systemd/system/vistrel-photos.service.d
        RENAME vistrel-token.conf)

# Where Debian's /usr/bin/python3 looks for modules when the prefix is /usr,
# so `import vistrel_client` just works after installing the package.
install(FILES clients/python/vistrel_client.py DESTINATION lib/python3/dist-packages)
install(PROGRAMS examples/identify_faces.py DESTINATION share/doc/vistrel/examples)
install(FILES examples/face-descriptors.json DESTINATION share/doc/vistrel/examples)
install(FILES docs/openapi.yaml docs/operations.md docs/security.md DESTINATION share/doc/vistrel)
install(FILES README.md DESTINATION share/doc/vistrel OPTIONAL)

set(VISTREL_PACKAGE_MAINTAINER "Vistrel developers <vistrel-devel@example.org>"
    CACHE STRING "The Maintainer of the .deb: set your own address when you publish it")

set(CPACK_PACKAGE_NAME vistrel)
set(CPACK_PACKAGE_VENDOR "Vistrel developers")
set(CPACK_PACKAGE_CONTACT "${VISTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "face-embedding database served over local HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps up to a million face embeddings (128 floats each) with text tags in\n\
memory and answers exact nearest-neighbour queries over HTTP with JSON bodies.\n\
Ships a systemd unit (not enabled) that listens on 127.0.0.1, requires a token\n\
and keeps the database across restarts, and a standard-library Python client.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Packaging takes what the build made and never builds: cpack's preinstall
# step would otherwise rebuild the build directory, under a test suite that
# runs its binaries meanwhile. `make package` builds first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# The install code above writes to $DESTDIR/etc and $DESTDIR<prefix>: CPack
# must stage through DESTDIR with the package's prefix as the install prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The runtime packages of the shared libraries that the binary links, as
# dpkg-shlibdeps finds them on the build machine (faiss is linked statically:
# Debian ships only libfaiss.a). BLAS and LAPACK come as the virtual
# libblas.so.3 and liblapack.so.3, which any implementation provides; faiss
# is fastest on OpenBLAS, so the package recommends it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libopenblas0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

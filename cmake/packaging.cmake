# Installation extras and the Debian package (`make package`, or `cpack -G DEB`
# in a build directory).
#
# The unit finds `vistrel` on systemd's PATH, so it works with both the
# package's /usr prefix and a `cmake --install` into /usr/local.
install(FILES packaging/vistrel.service DESTINATION lib/systemd/system)
# Where Debian's python3 looks for modules, so `import vistrel_client` just works.
install(FILES clients/python/vistrel_client.py DESTINATION lib/python3/dist-packages)
install(PROGRAMS examples/identify_faces.py DESTINATION share/doc/vistrel/examples)
install(FILES examples/face-descriptors.json DESTINATION share/doc/vistrel/examples)
install(FILES docs/openapi.yaml DESTINATION share/doc/vistrel)
install(FILES README.md DESTINATION share/doc/vistrel OPTIONAL)

set(CPACK_PACKAGE_NAME vistrel)
set(CPACK_PACKAGE_VENDOR "Vistrel developers")
set(CPACK_PACKAGE_CONTACT "Vistrel developers <vistrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Face-embedding database served over local HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps up to 51 face embeddings (128 floats each) with text tags in memory and\n\
answers exact nearest-neighbour queries over HTTP with JSON bodies. Ships a\n\
systemd unit (not enabled) and a standard-library Python client.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# faiss is linked statically (Debian ships only libfaiss.a); these are the
# runtime packages of the shared libraries the binary needs (objdump -p ...
# NEEDED, then dpkg -S). BLAS and LAPACK come through the virtual
# libblas.so.3 / liblapack.so.3, with OpenBLAS preferred for faiss.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1 (>= 3.4), libgomp1 (>= 6), \
libdlib19.1 (>= 19.24), libopenblas0 | libblas.so.3, libopenblas0 | liblapack.so.3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")

include(CPack)

# The Debian package of the system layout: cpack -G DEB (the "deb" package preset).
set(CPACK_PACKAGE_NAME qlx)
set(CPACK_PACKAGE_VENDOR qlx)
set(CPACK_PACKAGE_CONTACT "qlx developers <qlx@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music-playing daemon driven over a line protocol")
set(CPACK_PACKAGE_DESCRIPTION
	"qlx plays music from a local database and internet radio, gapless and with\n cross-fade, and is driven by remote clients over TCP port 6600 and a local socket.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; adduser makes the system user, procps
# brings the kill of the unit's reload.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
# HTTPS streams check certificates against the system's store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
	${qlx_packaging}/debian/postinst ${qlx_packaging}/debian/prerm
	${qlx_packaging}/debian/postrm ${qlx_packaging}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

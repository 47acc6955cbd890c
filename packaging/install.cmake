# Where an installed system keeps the daemon's files, and the packages made of them.
#   QLX_INSTALL_LAYOUT=system  the usual tree under CMAKE_INSTALL_PREFIX (/usr for the
#                              Debian package): configuration in /etc, a systemd unit;
#   QLX_INSTALL_LAYOUT=box     the box's application folder /share/Apps/qlx: bin/, lib/,
#                              etc/qlx.conf, the start script qlx.sh and the manual pages.
set(QLX_INSTALL_LAYOUT system CACHE STRING "Install layout: system or box")
set_property(CACHE QLX_INSTALL_LAYOUT PROPERTY STRINGS system box)
if(NOT QLX_INSTALL_LAYOUT MATCHES "^(system|box)$")
	message(FATAL_ERROR "QLX_INSTALL_LAYOUT must be system or box, not ${QLX_INSTALL_LAYOUT}")
endif()

set(qlx_packaging ${PROJECT_SOURCE_DIR}/packaging)

if(QLX_INSTALL_LAYOUT STREQUAL box)
	if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
		set(CMAKE_INSTALL_PREFIX /share/Apps/qlx CACHE PATH "Install prefix" FORCE)
	endif()
	set(QLX_INSTALL_BINDIR bin)
	set(QLX_INSTALL_LIBDIR lib)
	set(QLX_INSTALL_MANDIR share/man)
	install(FILES ${qlx_packaging}/box/qlx.conf DESTINATION etc)
	install(PROGRAMS ${qlx_packaging}/box/qlx.sh DESTINATION .)
else()
	include(GNUInstallDirs)
	set(QLX_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
	set(QLX_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/qlx)
	set(QLX_INSTALL_MANDIR ${CMAKE_INSTALL_MANDIR})
	# The configuration of the service, and the same file as the example to start from.
	install(FILES ${qlx_packaging}/debian/qlx.conf DESTINATION /etc)
	install(FILES ${qlx_packaging}/debian/qlx.conf
		DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
	install(FILES ${qlx_packaging}/qlx.service DESTINATION /lib/systemd/system)
endif()

# The manual pages; a Debian system keeps them compressed.
set(qlx_manual_pages "")
foreach(page qlx.1 qlx.conf.5)
	string(REGEX REPLACE ".*\\." "man" section ${page})
	set(file ${PROJECT_SOURCE_DIR}/doc/${page})
	if(QLX_INSTALL_LAYOUT STREQUAL system)
		set(file ${PROJECT_BINARY_DIR}/man/${page}.gz)
		add_custom_command(OUTPUT ${file}
			COMMAND sh -c "mkdir -p \"\${1%/*}\" && gzip -9n -c \"$0\" >\"$1\""
				${PROJECT_SOURCE_DIR}/doc/${page} ${file}
			DEPENDS ${PROJECT_SOURCE_DIR}/doc/${page} VERBATIM)
		list(APPEND qlx_manual_pages ${file})
	endif()
	install(FILES ${file} DESTINATION ${QLX_INSTALL_MANDIR}/${section})
endforeach()
if(qlx_manual_pages)
	add_custom_target(qlx_manual_pages ALL DEPENDS ${qlx_manual_pages})
endif()

# The daemon's libraries, found with pkg-config (or plainly where a package ships no .pc).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0>=2.28 gthread-2.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(MAD REQUIRED IMPORTED_TARGET mad)
pkg_check_modules(ID3TAG REQUIRED IMPORTED_TARGET id3tag)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
pkg_check_modules(VORBISIDEC REQUIRED IMPORTED_TARGET vorbisidec)
pkg_check_modules(AUDIOFILE REQUIRED IMPORTED_TARGET audiofile)
pkg_check_modules(MMS REQUIRED IMPORTED_TARGET libmms)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)

find_path(FAAD_INCLUDE_DIR neaacdec.h REQUIRED)
find_library(FAAD_LIBRARY faad REQUIRED)
find_path(BZ2_INCLUDE_DIR bzlib.h REQUIRED)
find_library(BZ2_LIBRARY bz2 REQUIRED)

add_library(qlx_deps INTERFACE)
target_include_directories(qlx_deps SYSTEM INTERFACE ${FAAD_INCLUDE_DIR} ${BZ2_INCLUDE_DIR})
target_link_libraries(qlx_deps INTERFACE
	PkgConfig::GLIB PkgConfig::CURL PkgConfig::MAD PkgConfig::ID3TAG PkgConfig::FLAC
	PkgConfig::VORBISIDEC PkgConfig::AUDIOFILE PkgConfig::MMS PkgConfig::SQLITE PkgConfig::SOUP
	${FAAD_LIBRARY} ${BZ2_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})

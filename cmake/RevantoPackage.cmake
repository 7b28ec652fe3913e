# The Debian package of the updater: `cmake --build build --target package` makes build/revanto_<version>_<arch>.deb
# from the binaries already built (CPack installs them into its staging folder; nothing is compiled again).
#
# The programs live together in /usr/lib/revanto, because they find each other beside themselves: the updater
# starts runrevanto and KvUpdateWaitApp from its own folder, kvtool finds kvupdate-server, runrevanto and the wait
# application beside it. /usr/bin holds relative links to the commands, so the package also works unpacked into any
# folder (dpkg-deb -x). The SDK of update libraries (header and CMake function) is installed by
# RevantoUpdateLibrary.cmake.

include(GNUInstallDirs)

set(REVANTO_PROGRAM_DIR lib/revanto)
install(TARGETS KvUpdate runrevanto KvUpdateWaitApp kvtool kvupdate-server
        RUNTIME DESTINATION ${REVANTO_PROGRAM_DIR})
foreach(command KvUpdate kvtool kvupdate-server)
    install(CODE "
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
        file(CREATE_LINK ../${REVANTO_PROGRAM_DIR}/${command}
             \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${command}\" SYMBOLIC)")
endforeach()

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${packaging}/revanto.desktop DESTINATION share/applications)
install(FILES ${packaging}/revanto.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${packaging}/man/KvUpdate.1 ${packaging}/man/runrevanto.1 ${packaging}/man/KvUpdateWaitApp.1
              ${packaging}/man/kvtool.1 ${packaging}/man/kvupdate-server.1
        DESTINATION share/man/man1)
install(FILES ${packaging}/kvtool.bash-completion DESTINATION share/bash-completion/completions RENAME kvtool)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME revanto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${REVANTO_COMPANY_NAME})
set(CPACK_PACKAGE_CONTACT "Belmora <pomoc@belmora.pl>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvena - Revanto: the automatic updater of Korvena")
set(CPACK_PACKAGE_DESCRIPTION
    "Finds what is installed, asks the maker's update service which updates apply, downloads each package once\n"
    "per installation into the shared database, upgrades the structure of every configured database through the\n"
    "update libraries the packages carry and installs the new program and module files. With kvtool for\n"
    "administrators (plan, installation, catalogue, update) and makers, the local update server and the SDK of\n"
    "update libraries.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The run-time libraries (Qt, libcurl, libxml2, OpenSSL, libproxy...) as dpkg-shlibdeps finds them in the binaries;
# the database drivers Qt loads as plug-ins, and xdg-open for release histories, by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite, libqt6sql6-odbc, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tdsodbc, xdg-utils")
# libproxy reads the desktop's proxy settings and PAC files through plug-ins of its own.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, libproxy1-plugin-gsettings, libproxy1-plugin-kconfig, \
libproxy1-plugin-networkmanager, libproxy1-plugin-webkit")
# Only the programs and their files: the tests, benchmarks and sample libraries install nothing.
set(CPACK_STRIP_FILES ON)
include(CPack)

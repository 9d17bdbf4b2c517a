# The Debian packages: one per install component, built with `cpack -G DEB` in the build folder.
#   murmelo          the desktop application, murmelo-send and harbor-tool
#   murmelo-relay    the cloud relay and its system unit
#   libmurmelo0      the Harbor and Ferry shared libraries, which the application loads
#   libmurmelo-dev   their headers and CMake packages, for building against them
# The libraries' headers need OpenSSL's and nlohmann/json's development files, which have no place on a desktop
# that only runs Murmelo: so the libraries and their development files are two packages.

set(package_version ${PROJECT_VERSION})
set(library_package libmurmelo${PROJECT_VERSION_MAJOR})
set(packages app:murmelo relay:murmelo-relay libraries:${library_package} development:libmurmelo-dev)

# Every package carries the copyright file and a changelog where Debian looks for them. The changelog's date is
# SOURCE_DATE_EPOCH's when that is set, so that a release's packages can be made again byte for byte.
configure_file(debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright @ONLY)
set(MURMELO_SOURCE_PACKAGE murmelo)
set(MURMELO_PACKAGE_VERSION ${package_version})
string(TIMESTAMP MURMELO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
                   COMMAND ${MURMELO_GZIP} -9 -n -f -k ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
                   DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(murmelo_debian_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
foreach(entry IN LISTS packages)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 component)
    list(GET entry 1 name)
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
endforeach()

# Files in /etc are the administrator's once installed: an upgrade keeps their changes.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/app/conffiles "/etc/xdg/autostart/murmelo.desktop\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/relay/conffiles "/etc/default/murmelo-relay\n")
foreach(script postinst prerm postrm)
    configure_file(debian/relay-${script} ${CMAKE_CURRENT_BINARY_DIR}/debian/relay/${script} COPYONLY)
endforeach()
# The dynamic linker's cache is brought up to date once, whatever else is installed with the libraries.
configure_file(debian/libraries-triggers ${CMAKE_CURRENT_BINARY_DIR}/debian/libraries/triggers COPYONLY)

set(CPACK_PACKAGE_NAME murmelo)
# Each package's description below starts with its own summary line; the project's one-line description must not
# be put in front of them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VENDOR "The Murmelo developers")
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_CONTACT ${MURMELO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${MURMELO_HOMEPAGE})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The packages are laid out for /usr, with /etc beside it, whatever prefix the build was configured with: the
# install rules see /usr as the prefix and stage into DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL app relay libraries development)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MURMELO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MURMELO_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the packages of every shared library the programs load; the package of our own libraries is
# named by the component dependency below, in its exact version, since they are built together.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/harbor ${PROJECT_BINARY_DIR}/ferry)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_APP_PACKAGE_SECTION utils)
# Beside what the program links: wl-copy is how a Wayland session's clipboard is reached without a window,
# xdg-open opens the web pages the window links to, and the platform themes and input methods make the window
# fit the desktop.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "wl-clipboard, xdg-utils, qt6-qpa-plugins")
set(CPACK_DEBIAN_APP_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/app/conffiles)
set(CPACK_DEBIAN_APP_DESCRIPTION "receive text dictated on your watch or phone
Murmelo moves dictated text from the wrist or the phone to the Linux desktop:
each dictation lands on the clipboard once, is pasted into the window in
front when you allow it, and is kept as a note. It listens on the local
network and holds a connection to a cloud relay for when the devices cannot
reach it directly. Every message is sealed with AES-256-GCM under the key the
devices received by scanning the pairing code.

This package holds the desktop application (window, tray icon, a headless
mode and a systemd user unit for it), murmelo-send (a command-line sender)
and harbor-tool (inspects and builds the wire data).")

set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "redis-server")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_BINARY_DIR}/debian/relay/conffiles;${CMAKE_CURRENT_BINARY_DIR}/debian/relay/postinst;${CMAKE_CURRENT_BINARY_DIR}/debian/relay/prerm;${CMAKE_CURRENT_BINARY_DIR}/debian/relay/postrm")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "cloud relay for Murmelo
The relay holds sealed dictations for a Murmelo desktop that its devices
cannot reach directly, passes them to the desktop's WebSocket and hands its
sealed receipts back; it never sees a dictation's text. HTTPS and WSS share
one port. Several relay processes can share their state through Redis.

This package holds the relay and a hardened systemd unit for it.")

set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/libraries/triggers)
# Other packages built against the libraries get a dependency on this exact version from dpkg-shlibdeps: there is
# no promise of a stable interface before 1.0.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "Murmelo's protocol and sending libraries
Harbor is the protocol core of Murmelo: the dictation record, the sealed
envelope and receipt, the delivery journal and the sealed history store.
Ferry is the sending library: pairing, an HTTP transport with a deadline, the
cloud relay client and the router that tries a device's routes in order.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev (>= 3), nlohmann-json3-dev (>= 3.10)")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Murmelo's protocol and sending libraries (development files)
Headers and CMake packages for building against Harbor and Ferry:
find_package(Harbor) gives the imported target Harbor::harbor and
find_package(Ferry) gives Ferry::ferry.")

include(CPack)
cpack_add_component(libraries)
cpack_add_component(development DEPENDS libraries)
cpack_add_component(app DEPENDS libraries)
cpack_add_component(relay)

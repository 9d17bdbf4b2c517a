# Runs at install time (see murmelo_install_configured): CMAKE_INSTALL_PREFIX is the prefix being installed to.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(MURMELO_SYSCONFDIR "/etc")
else()
    set(MURMELO_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
if(IS_ABSOLUTE "${MURMELO_BINDIR}")
    set(MURMELO_BINDIR "${MURMELO_BINDIR}")
else()
    set(MURMELO_BINDIR "${CMAKE_INSTALL_PREFIX}/${MURMELO_BINDIR}")
endif()

if(MURMELO_DESTINATION MATCHES "^SYSCONFDIR/(.*)$")
    set(destination "${MURMELO_SYSCONFDIR}/${CMAKE_MATCH_1}")
else()
    set(destination "${CMAKE_INSTALL_PREFIX}/${MURMELO_DESTINATION}")
endif()

# Installs to different prefixes may run at the same time (the tests do): each stages its own copy.
get_filename_component(name "${MURMELO_TEMPLATE}" NAME)
string(REGEX REPLACE "\\.in$" "" name "${name}")
string(MD5 key "$ENV{DESTDIR}${destination}")
set(staged "${MURMELO_STAGING}/${key}/${name}")
configure_file("${MURMELO_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL "${staged}" DESTINATION "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Install helpers shared by the folders that install something. The install components are the Debian packages'
# contents: app (the desktop application and its tools), relay, libraries (the shared libraries programs load) and
# development (headers, the unversioned library links, the CMake packages).

include(CMakePackageConfigHelpers)

# The CMake package that find_package(<name>) reads: the export set <name>Targets of `target`, with the imported
# target <name>::<target>, its config file from packaging/cmake/<name>Config.cmake.in and a version file.
function(murmelo_install_package name target)
    set(destination ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
    install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${destination} COMPONENT development)
    configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/cmake/${name}Config.cmake.in
                                  ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake INSTALL_DESTINATION ${destination})
    # Before 1.0 every minor release may change the interface.
    write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
                                     VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
            DESTINATION ${destination} COMPONENT development)
endfunction()

# A file whose text names installed paths (@MURMELO_BINDIR@, @MURMELO_SYSCONFDIR@), written at install time, when
# the prefix is known: `cmake --install --prefix` may choose another than the build was configured with, and the
# packages are laid out for /usr. `destination` is relative to the prefix, or starts with "SYSCONFDIR/" for the
# system configuration folder (/etc for the prefix /usr, else <prefix>/etc).
function(murmelo_install_configured template destination component)
    get_filename_component(template ${template} ABSOLUTE)
    install(CODE "
        set(MURMELO_TEMPLATE \"${template}\")
        set(MURMELO_DESTINATION \"${destination}\")
        set(MURMELO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
        set(MURMELO_STAGING \"${PROJECT_BINARY_DIR}/packaging/configured\")
        include(\"${PROJECT_SOURCE_DIR}/packaging/cmake/install_configured.cmake\")"
            COMPONENT ${component})
endfunction()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NETWORKING_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/networking)

install(TARGETS networking EXPORT networkingTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/networking DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT networkingTargets NAMESPACE networking:: DESTINATION ${NETWORKING_CONFIG_DIR})

configure_package_config_file(cmake/networkingConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/networkingConfig.cmake
                              INSTALL_DESTINATION ${NETWORKING_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/networkingConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/networkingConfig.cmake ${PROJECT_BINARY_DIR}/networkingConfigVersion.cmake
        DESTINATION ${NETWORKING_CONFIG_DIR})

# Lets a consumer find the package in this build tree as well.
export(EXPORT networkingTargets NAMESPACE networking:: FILE ${PROJECT_BINARY_DIR}/networkingTargets.cmake)

# What `cmake --install` puts where, and the Debian package `cmake --build build --target
# package` makes of it: tavrin-gateway_<version>_<arch>.deb (docs/DEPLOYMENT.md).
include(GNUInstallDirs)

install(TARGETS tavrin-gateway tavrin-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The systemd units, with ExecStart pointing at the binary where this install put it (the
# shipped file names /usr/local/bin, the manual install of docs/DEPLOYMENT.md).
set(unit_dir lib/systemd/system)
foreach(unit tavrin-gateway.service tavrin-gateway.socket)
  install(CODE "
    file(READ \"${PROJECT_SOURCE_DIR}/deploy/systemd/${unit}\" text)
    set(gateway \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavrin-gateway\")
    string(REPLACE \"ExecStart=/usr/local/bin/tavrin-gateway\" \"ExecStart=\${gateway}\" text \"\${text}\")
    if(\"${unit}\" MATCHES \"[.]service$\" AND NOT text MATCHES \"ExecStart=\${gateway}\\n\")
      message(FATAL_ERROR \"${unit}: no ExecStart=/usr/local/bin/tavrin-gateway line to rewrite\")
    endif()
    set(out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${unit_dir}/${unit}\")
    message(STATUS \"Installing: \${out}\")
    file(WRITE \"\${out}\" \"\${text}\")")
endforeach()

# The configuration: the example's values, a conffile in the package. `cmake --install`
# leaves a configuration that is already there as it is.
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}/etc/tavrin/config.json\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}/etc/tavrin/config.json\")
  else()
    file(INSTALL DESTINATION /etc/tavrin TYPE FILE RENAME config.json
         FILES \"${PROJECT_SOURCE_DIR}/config.example.json\")
  endif()")

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/docs/API-SERVER.md ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
              ${PROJECT_SOURCE_DIR}/docs/DEPLOYMENT.md ${PROJECT_SOURCE_DIR}/docs/PERFORMANCE.md
              ${PROJECT_SOURCE_DIR}/docs/admin-api.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The deployment files to copy from: alert rules, proxies, the environment file.
set(share ${CMAKE_INSTALL_DATADIR}/tavrin-gateway)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/tavrin-alerts.yml DESTINATION ${share}/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/tavrin.conf DESTINATION ${share}/nginx)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/haproxy/tavrin.cfg DESTINATION ${share}/haproxy)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/tavrin-gateway.env.example DESTINATION ${share}/systemd)

set(TAVRIN_PACKAGE_MAINTAINER "Tavrin gateway maintainers <maintainers@tavrin.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin-gateway)
# The version is the project's, the one --version prints.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket gateway forwarding JSON calls to a gRPC API server")
set(CPACK_PACKAGE_DESCRIPTION
    "Browser clients open a WebSocket to /rpc and send JSON envelopes: the gateway forwards \
each call over gRPC to the Tavrin API server and answers on the same connection. The \
package holds the gateway, tavrin-check, the systemd units (neither enabled nor started), \
/etc/tavrin/config.json and the deployment files.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends: the libraries' packages as dpkg-shlibdeps finds them, and adduser for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_STRIP_FILES ON)
# The package installs under /usr (the staging root is DESTDIR), so the units name /usr/bin.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# `cmake --build build --target image`: the package, then the container image on a fresh
# Debian root (deploy/container/build-image: root, Debian's mirror and podman).
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(deb_arch)
  set(deb ${CMAKE_BINARY_DIR}/tavrin-gateway_${PROJECT_VERSION}_${deb_arch}.deb)
  add_custom_target(image
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${CMAKE_BINARY_DIR}
    COMMAND ${PROJECT_SOURCE_DIR}/deploy/container/build-image ${deb} ${CMAKE_BINARY_DIR}/image
    USES_TERMINAL VERBATIM
    COMMENT "Debian package and container image")
  add_dependencies(image tavrin-gateway tavrin-check)
endif()

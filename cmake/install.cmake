# Install rules: what `cmake --install` and the Debian package put on a host.
# Nothing that only tests need is installed.

install(TARGETS qelvex RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The publisher's command: lists and signs a bundle (sha256sum, minisign).
install(PROGRAMS scripts/qelvex-publish DESTINATION ${CMAKE_INSTALL_BINDIR})
# The node health check a Slurm node runs (HealthCheckProgram), and the same
# check for NHC as an example to copy into /etc/nhc/scripts/.
install(PROGRAMS deploy/slurm/qelvex-slurm-health DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES deploy/slurm/qelvex.nhc DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/nhc)

# Every manual page in man/ goes to the directory of its section, taken from
# its file name (qelvex.8 -> man8), compressed as Debian wants them.
find_program(GZIP_PROGRAM gzip REQUIRED)
file(GLOB QELVEX_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-9])
set(QELVEX_MAN_OUTPUTS)
foreach(page ${QELVEX_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${name})
  set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9n -c ${page} > ${out}
    DEPENDS ${page}
    COMMENT "Compressing manual page ${name}"
    VERBATIM)
  list(APPEND QELVEX_MAN_OUTPUTS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The changelog is in Debian's format and, as for a native package, installed
# as changelog.gz. Its newest entry must name the project version.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog QELVEX_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QELVEX_CHANGELOG_TOP MATCHES "^qelvex \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}: ${QELVEX_CHANGELOG_TOP}")
endif()
set(QELVEX_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${QELVEX_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${QELVEX_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(qelvex_docs ALL DEPENDS ${QELVEX_MAN_OUTPUTS} ${QELVEX_CHANGELOG_GZ})

# The discovery units (daily, and after each boot), shipped disabled (the
# maintainer scripts only tell systemd about them). Debian 12 keeps package
# units in /lib.
install(FILES deploy/systemd/qelvex-discover.service deploy/systemd/qelvex-discover.timer
  deploy/systemd/qelvex-discover-boot.timer
  DESTINATION /lib/systemd/system)

install(FILES README.md ${QELVEX_CHANGELOG_GZ} packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY packaging/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The publisher keys a host trusts for signed bundles: the package ships the
# directory empty, the administrator puts minisign public keys (*.pub) there.
# qelvex reads this very path, whatever the install prefix.
install(DIRECTORY DESTINATION /etc/qelvex/trusted-keys.d)

# The Debian package, built by CPack's DEB generator (scripts/package.sh).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Dediv Rovi-Zuri Corporation")
set(CPACK_PACKAGE_CONTACT "Dediv Rovi-Zuri Corporation <qelvex-maintainers@dediv.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME qelvex)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries found by dpkg-shlibdeps: lspci, which gives each
# adapter's device type, and libcrypto, which qelvex loads when it first
# computes a SHA-256 (dpkg-shlibdeps cannot see it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pciutils, libssl3 (>= 3.0.0)")
# qelvex-publish signs bundles with minisign; hosts need it not.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "minisign")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Dediv Rovi-Zuri (ZED) host fabric adapters")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "qelvex updates the firmware of Dediv Rovi-Zuri (ZED) host fabric adapters.
It finds the adapters on the PCI bus with libpci, reads the firmware they
run, matches them against the firmware catalog of an image bundle, lists
installed and available versions, writes an XML discovery report, and
flashes new images through the bundle's EPROM tool, interactively, silently
or from a discovery report. Every run is recorded in an event log.
.
The firmware bundle (catalog, images and EPROM tool) is not part of this
package.")

# Maintainer scripts in the manner of dh_installsystemd --no-enable --no-start.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)

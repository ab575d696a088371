# The Debian package, made by CPack's DEB generator from this build's install rules:
#
#   cpack --config <build>/CPackConfig.cmake -B <dir>   (`make deb` does this)
#
# writes <dir>/quorbex-stats_<version>-<revision>_<arch>.deb. The upstream version is
# project()'s; the Debian revision is debian_revision below.
#
# CPack rather than dpkg-buildpackage and debhelper: the package is staged by the same
# install rules as `make install`, from the build tree that the tests ran, and its version is
# project()'s. debhelper would want a debian/ directory at the top of the tree, a second
# build of its own, debian/changelog as the version's source and a build dependency on
# debhelper; what it would add here is the maintainer scripts, which are written by hand
# beside this file (postinst, prerm, postrm) after what its systemd snippets generate.
#
# The package holds what the default component installs (the two programs, the widget) and
# the "deb" component, which only CPack installs: the unit with ExecStart under /usr/bin,
# the settings file, the Debian documentation files and the manual pages. The examples for
# `make install` (the "examples" component) stay out.

set(debian_revision 1)
set(debian_version "${PROJECT_VERSION}-${debian_revision}")
set(debian_dir "${CMAKE_CURRENT_LIST_DIR}")
set(debian_stage "${CMAKE_BINARY_DIR}/debian")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${debian_dir}/changelog" "${PROJECT_SOURCE_DIR}/contrib/systemd/quorbex-stats.service"
  "${PROJECT_SOURCE_DIR}/contrib/man/quorbex-stats.1"
  "${PROJECT_SOURCE_DIR}/contrib/man/quorbex-stats-healthcheck.1")

# The changelog's newest entry must be this version: a release adds an entry that says what
# changed, and a package numbered otherwise than its changelog would mislead apt's users.
file(STRINGS "${debian_dir}/changelog" newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^quorbex-stats \\(([^)]+)\\) ")
  message(FATAL_ERROR "contrib/debian/changelog: the first line is no entry: ${newest_entry}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL debian_version)
  message(FATAL_ERROR "contrib/debian/changelog: the newest entry is ${CMAKE_MATCH_1}, the "
                      "package is ${debian_version}: add an entry for ${debian_version}")
endif()

# The unit as contrib/ has it, with the programs where the package puts them, so that the
# sandbox is written in one place only.
file(READ "${PROJECT_SOURCE_DIR}/contrib/systemd/quorbex-stats.service" unit)
string(REPLACE "/usr/local/bin/" "/usr/bin/" packaged_unit "${unit}")
if(packaged_unit STREQUAL unit)
  message(FATAL_ERROR "contrib/systemd/quorbex-stats.service: no /usr/local/bin/ to move")
endif()
file(WRITE "${debian_stage}/quorbex-stats.service" "${packaged_unit}")

# Compressed as Debian's tools do it: the best compression, and no name or time stamp in the
# header, so that the same sources make the same package.
function(qstats_gzip source target)
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${target}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source}: ${failed}")
  endif()
endfunction()
qstats_gzip("${debian_dir}/changelog" "${debian_stage}/changelog.Debian.gz")
foreach(page quorbex-stats.1 quorbex-stats-healthcheck.1)
  qstats_gzip("${PROJECT_SOURCE_DIR}/contrib/man/${page}" "${debian_stage}/${page}.gz")
endforeach()

install(FILES "${debian_stage}/quorbex-stats.service" DESTINATION /lib/systemd/system
        COMPONENT deb EXCLUDE_FROM_ALL)
# The example's text, key empty: the unit refuses to start until one is filled in.
install(FILES "${PROJECT_SOURCE_DIR}/contrib/env.example" DESTINATION /etc/quorbex-stats
        RENAME env PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${debian_dir}/copyright" "${debian_stage}/changelog.Debian.gz"
        DESTINATION share/doc/quorbex-stats COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${debian_stage}/quorbex-stats.1.gz" "${debian_stage}/quorbex-stats-healthcheck.1.gz"
        DESTINATION share/man/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${debian_dir}/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME quorbex-stats COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorbex-stats)
# Staged with DESTDIR under /usr, whatever prefix this build was configured with: the unit
# and the settings file have absolute destinations.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};quorbex-stats;Unspecified;/"
  "${CMAKE_BINARY_DIR};quorbex-stats;deb;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${debian_revision})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
  "Seed 470477b1 maintainers <maintainers@users.noreply.c-seed-470477b1.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Quorbex punishment statistics HTTP service
Fetches the punishment statistics of the Quorbex game network from the Quorbex
API over HTTPS with an API key, keeps the latest figures in memory for 10
seconds, and serves them as JSON on /api/stats to every web origin, with
/health for liveness probes and optional Prometheus metrics. A sandboxed
systemd unit runs it; the web widget that shows the figures on a page is in
/usr/share/quorbex-stats/widget.")
# What the programs load, as dpkg-shlibdeps finds it (Boost and the service's C++ runtime are
# linked in), and the trusted roots for the upstream's certificate.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${debian_dir}/conffiles" "${debian_dir}/postinst" "${debian_dir}/prerm" "${debian_dir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

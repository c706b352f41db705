# Debian package: cpack -G DEB in a build configured for /usr.

set(QS_MAINTAINER "quaystone developers <quaystone@quaystone.example>"
    CACHE STRING "Maintainer of the Debian package (a name and an e-mail address)")
# The package's own revision: it is made from the upstream tree, so its
# changelog is a Debian one (changelog.Debian.gz), with an entry per revision.
set(QS_DEB_REVISION 1 CACHE STRING "Debian revision of the package")

# The copyright notice goes with every installation, where Debian keeps it.
set(QS_DEB_DIR ${CMAKE_SOURCE_DIR}/packaging/debian)
set(QS_PKG_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
install(FILES ${QS_DEB_DIR}/copyright DESTINATION ${QS_PKG_DOCDIR})

# What only the package holds, in the component "debian", which a plain
# `cmake --install` leaves out (EXCLUDE_FROM_ALL): the Debian changelog, the
# lintian overrides (and the zsh completion in the directory Debian's zsh
# reads, in the top-level CMakeLists.txt).
file(STRINGS ${QS_DEB_DIR}/changelog QS_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QS_CHANGELOG_TOP MATCHES "^quaystone \\(${PROJECT_VERSION}-${QS_DEB_REVISION}\\) ")
  message(WARNING "packaging/debian/changelog does not begin with an entry for "
                  "${PROJECT_VERSION}-${QS_DEB_REVISION}")
endif()
if(GZIP)
  add_custom_command(OUTPUT changelog.Debian.gz
    COMMAND ${GZIP} -9n -c ${QS_DEB_DIR}/changelog > changelog.Debian.gz
    DEPENDS ${QS_DEB_DIR}/changelog COMMENT "Compressing the changelog")
  add_custom_target(changelog ALL DEPENDS changelog.Debian.gz)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz DESTINATION ${QS_PKG_DOCDIR}
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()
# The lintian tags that do not apply to this package, each with its reason.
install(FILES ${QS_DEB_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${PROJECT_NAME} COMPONENT debian EXCLUDE_FROM_ALL)
# The package: everything a plain installation gets ("Unspecified", the
# component of the rules that name none) but the zsh completion's
# site-functions copy, and the component "debian".
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the quaystone developers")
set(CPACK_PACKAGE_CONTACT ${QS_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QS_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy files into place and set their attributes")
# The long description, after the summary line; CPack indents it as the
# control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "qinstall copies files, typically what a software build has just produced,
into their destinations and gives each copy its permission mode, owner and
group in the same pass. On request it strips each copy, carries the
source's times over, leaves a destination that already matches untouched,
keeps simple or numbered backups and creates missing leading directories;
with -d it creates whole directory hierarchies. It accepts the command line
of the traditional install program, so a build's INSTALL variable can name
it unchanged.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QS_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QS_HOME_PAGE})
# Depends: the packages of the libraries the program links, with the
# versions its symbols need, as dpkg-shlibdeps finds them in the packaged
# program ("libc6 (>= 2.34)"). Libraries it loads at run time, only where
# they are needed, are Recommends: the program runs without them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(QS_DEB_RECOMMENDS "")
if(HAVE_LIBSELINUX)
  list(APPEND QS_DEB_RECOMMENDS libselinux1)
endif()
# libcrypto computes the digests of --record-digest, --verify and
# --uninstall; nothing else needs it.
list(APPEND QS_DEB_RECOMMENDS libssl3)
list(JOIN QS_DEB_RECOMMENDS ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
set(CPACK_STRIP_FILES ON)
# The catalogue directory is compiled into the program: a package made from
# a build configured for another prefix would never find its translations.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT \"${QS_LOCALEDIR}\" STREQUAL \"\${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/locale\")\n"
  "  message(FATAL_ERROR \"this build looks for its catalogues in ${QS_LOCALEDIR}; configure it with -DCMAKE_INSTALL_PREFIX=\${CPACK_PACKAGING_INSTALL_PREFIX} to make a package\")\n"
  "endif()\n")
# Nor is a package made without the hardening flags (cmake/DpkgBuildflags.cmake).
if(NOT QS_DPKG_BUILDFLAGS)
  file(APPEND ${CPACK_PROJECT_CONFIG_FILE}
    "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
    "  message(FATAL_ERROR \"this build is not made with Debian's hardening flags; configure it with -DQS_DPKG_BUILDFLAGS=ON to make a package\")\n"
    "endif()\n")
endif()
include(CPack)

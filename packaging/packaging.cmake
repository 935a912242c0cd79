# What `cmake --install` puts in place, and the Debian packages CPack makes
# of it (scripts/package).
#
# Every file belongs to a component, and each component is one package:
# `agent` is the package ruvuvaro (maintainer scripts in packaging/debian/),
# `server` the package ruvuvaro-server (packaging/debian/ruvuvaro-server/).
# Another package is one more component: install its files with COMPONENT
# <name>, add the name to CPACK_COMPONENTS_ALL and set
# CPACK_DEBIAN_<NAME>_PACKAGE_NAME, its description and its maintainer
# scripts as below.

include(GNUInstallDirs)

# The version, from the one place the program itself takes it.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/core/agent.h version_line REGEX "AGENT_VERSION\\[\\] = \"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" AGENT_VERSION_TEXT "${version_line}")

# Compressed as Debian wants them (gzip -n: no name or time inside, the
# same bytes at every build).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(agent_gz_sources ruvuvaro.8 ruvuvaro-server.8 debian/changelog)
set(agent_gz_outputs)
# Ninja makes the directories of a command's outputs, Make does not.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
foreach(src ${agent_gz_sources})
  get_filename_component(name ${src} NAME)
  set(out ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_SOURCE_DIR}/packaging/${src} > ${out}
                     DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${src} VERBATIM)
  list(APPEND agent_gz_outputs ${out})
endforeach()
add_custom_target(agent_docs ALL DEPENDS ${agent_gz_outputs})

set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS ruvuvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ruvuvaro.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        PERMISSIONS ${file_mode} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ruvuvaro.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ruvuvaro PERMISSIONS ${file_mode} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${file_mode} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ruvuvaro PERMISSIONS ${file_mode} COMPONENT agent)
# A systemd unit (`unit`, in packaging/) for the component `component`,
# starting the executable `exe` where this installation puts it: the unit's
# "ExecStart=/usr/local/bin/<exe>" is rewritten. In /lib/systemd/system for a
# package (prefix /usr) and in <prefix>/lib/systemd/system otherwise (both
# are read by systemd), decided when installing, so `cmake --install
# --prefix` and CPack get it right.
function(ruv_install_unit unit exe component)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(unit_dir /lib/systemd/system)
    else()
      set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
    file(READ \"${CMAKE_SOURCE_DIR}/packaging/${unit}\" unit)
    string(REPLACE \"ExecStart=/usr/local/bin/${exe}\"
           \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${exe}\" unit \"\${unit}\")
    # Written beside the build under a name of its own: installations may run at once.
    string(RANDOM LENGTH 12 run)
    set(unit_file \"${CMAKE_BINARY_DIR}/packaging/unit-\${run}/${unit}\")
    file(WRITE \"\${unit_file}\" \"\${unit}\")
    file(INSTALL \"\${unit_file}\" DESTINATION \"\${unit_dir}\" FILE_PERMISSIONS ${file_mode})
    get_filename_component(unit_tmp \"\${unit_file}\" DIRECTORY)
    file(REMOVE_RECURSE \"\${unit_tmp}\")
  " COMPONENT ${component})
endfunction()

# The agent's unit; then the exclusions file the administrator edits (a
# conffile of the package), in the agent's own configuration directory,
# never replacing one that exists.
ruv_install_unit(ruvuvaro.service ruvuvaro agent)
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/halvern/exclude\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/packaging/exclude\" DESTINATION /etc/halvern FILE_PERMISSIONS ${file_mode})
  endif()
" COMPONENT agent)

# The management server (component server): `cmake --install` puts it and
# its systemd units and manual page in place with the agent; the package
# ruvuvaro-server holds them with its own copyright, changelog and lintian
# overrides.
install(TARGETS ruvuvaro-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ruvuvaro-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        PERMISSIONS ${file_mode} COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ruvuvaro-server PERMISSIONS ${file_mode} COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/ruvuvaro-server/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ruvuvaro-server PERMISSIONS ${file_mode}
        COMPONENT server)
ruv_install_unit(ruvuvaro-server.service ruvuvaro-server server)
# The daily re-signing of the update manifest (see "Signed updates" in the
# README).
ruv_install_unit(ruvuvaro-server-resign.service ruvuvaro-server server)
ruv_install_unit(ruvuvaro-server-resign.timer ruvuvaro-server server)

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ruvuvaro)
set(CPACK_PACKAGE_VERSION ${AGENT_VERSION_TEXT})
set(CPACK_PACKAGE_VENDOR "The ruvuvaro developers")
set(CPACK_PACKAGE_CONTACT "Ruvuvaro maintainers <maintainers@ruvuvaro.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ruvuvaro)
set(CPACK_COMPONENT_AGENT_DESCRIPTION "anti-malware agent for Linux hosts
ruvuvaro watches the places where users receive files (the temporary
directories, every Downloads and Desktop folder) through inotify, scans
files against a signature database and a few fixed heuristics, moves what
it finds into a quarantine and reports to a management server over HTTPS.
One executable is the daemon (the systemd service ruvuvaro, also
known as halvern) and the command-line tool.")
# libcurl and libcrypto (update signatures) are loaded when first needed, so
# dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "libcurl4, libssl3")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ruvuvaro-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "management server for ruvuvaro agents
ruvuvaro-server enrols ruvuvaro agents into groups, takes their heartbeats
and detection reports, sends them their group's policy and publishes
signature and engine updates, optionally signed. It keeps its records in
SQLite in /var/lib/ruvuvaro-server or in PostgreSQL, and has a web console.
It runs as the systemd service ruvuvaro-server under a system user of the
same name; a timer re-signs the update manifest daily.")
# Everything it loads is linked (dpkg-shlibdeps finds it); the postinst
# makes its user with adduser; an engine package is checked by unpacking it
# with gzip and tar, which are essential.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/ruvuvaro-server/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/ruvuvaro-server/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/ruvuvaro-server/postrm)

include(CPack)

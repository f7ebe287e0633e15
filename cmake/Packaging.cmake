# What `cmake --install` puts where, and the packages scripts/package.sh
# makes with CPack. The version is the project's (project(VERSION ...)): it
# reaches `tavorin --version`, the Debian package and the zip's name. The
# Windows program's own version block in res/Tavorin.rc has fixed values of
# its own and does not follow it.
include(GNUInstallDirs)

set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tavorin authors")
# The maintainer as Debian wants one: a name and an address.
set(CPACK_PACKAGE_CONTACT "The Tavorin authors <tavorin@tavorin.invalid>")
set(CPACK_STRIP_FILES ON)

if(NOT WIN32)
  # tavorin, its manual page (scdoc source, roff built here, compressed as
  # Debian keeps manual pages) and its bash completion.
  find_program(SCDOC scdoc REQUIRED)
  find_program(GZIP gzip REQUIRED)
  set(TAVORIN_MAN_SOURCE ${CMAKE_SOURCE_DIR}/docs/tavorin.1.scd)
  set(TAVORIN_MAN ${CMAKE_BINARY_DIR}/docs/tavorin.1.gz)
  add_custom_command(
    OUTPUT ${TAVORIN_MAN}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
    COMMAND sh -c "\"$0\" <\"$1\" >\"$3.roff\" && \"$2\" -9n <\"$3.roff\" >\"$3\""
      ${SCDOC} ${TAVORIN_MAN_SOURCE} ${GZIP} ${TAVORIN_MAN}
    DEPENDS ${TAVORIN_MAN_SOURCE}
    COMMENT "Writing the manual page tavorin(1)"
    VERBATIM)
  add_custom_target(tavorin_man ALL DEPENDS ${TAVORIN_MAN})

  install(TARGETS tavorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT tavorin)
  install(FILES ${TAVORIN_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tavorin)
  install(FILES ${CMAKE_SOURCE_DIR}/cli/tavorin-completion.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME tavorin COMPONENT tavorin)

  # What Debian asks of every package: the copyright file and the changelog
  # (a native package's, compressed as dpkg keeps it), under the package's
  # own name in /usr/share/doc.
  set(TAVORIN_CHANGELOG ${CMAKE_BINARY_DIR}/docs/changelog)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in
    ${TAVORIN_CHANGELOG} @ONLY)
  add_custom_command(
    OUTPUT ${TAVORIN_CHANGELOG}.gz
    COMMAND sh -c "\"$0\" -9n <\"$1\" >\"$1.gz\"" ${GZIP} ${TAVORIN_CHANGELOG}
    DEPENDS ${TAVORIN_CHANGELOG}
    VERBATIM)
  add_custom_target(tavorin_changelog ALL DEPENDS ${TAVORIN_CHANGELOG}.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
                ${TAVORIN_CHANGELOG}.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavorin COMPONENT tavorin)

  # The Debian package holds the tavorin component only; its dependencies
  # come from dpkg-shlibdeps.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tavorin)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Tavorin;tavorin;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fuses the Veltrane board's boot images onto an SD/MMC card")
  # The long description in paragraphs; CPack puts the summary line
  # (CPACK_PACKAGE_DESCRIPTION_SUMMARY) in front of it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tavorin writes the boot loader, kernel, root file system and NAND boot
loader of the Veltrane board onto an SD/MMC card or a card image as raw
512-byte sectors, each behind a one-sector size tag, exactly where the
board's boot code looks for them.

It shows the plan first, refuses any disk that is not a card (fixed disks,
mounted or busy devices, the running system's disk), writes several cards
at once from one read of each image, and reads everything back from the
device to verify it. Images may be plain or compressed with gzip, xz,
bzip2 or zstd. It can also tell which boot images a card holds, and save
them.")
else()
  # Tavorin.exe of this architecture under its own folder, and the readme.
  # scripts/package.sh packs the i686 and the x86-64 trees into one zip.
  install(TARGETS Tavorin RUNTIME DESTINATION ${CMAKE_SYSTEM_PROCESSOR}
    COMPONENT windows)
  configure_file(${CMAKE_SOURCE_DIR}/docs/windows-readme.txt.in
    ${CMAKE_BINARY_DIR}/docs/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/docs/README.txt DESTINATION .
    COMPONENT windows)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME Tavorin)
  set(CPACK_PACKAGE_FILE_NAME Tavorin-${PROJECT_VERSION}-windows)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Tavorin;windows;/")
endif()

include(CPack)

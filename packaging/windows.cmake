# How Quillbox installs on Windows: Quillbox.exe with assets\ beside it and
# server\QuillboxServer.exe, each with the DLLs it loads, Qt's Windows platform plug-in, and an
# installer made by CPack's NSIS generator (and a ZIP of the same files).
if(TARGET Quillbox)
  install(TARGETS Quillbox RUNTIME DESTINATION . RUNTIME_DEPENDENCY_SET quillbox_dlls)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/quillbox-256.png DESTINATION assets)
  if(TARGET Qt6::QWindowsIntegrationPlugin)
    install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
  endif()
  install(RUNTIME_DEPENDENCY_SET quillbox_dlls DESTINATION .
    PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
    POST_EXCLUDE_REGEXES ".*[Ss]ystem32/.*"
    DIRECTORIES $ENV{PATH})
endif()
if(TARGET QuillboxServer)
  # The server folder gets its own copies: it runs from there, also as a console program alone.
  install(TARGETS QuillboxServer RUNTIME DESTINATION server RUNTIME_DEPENDENCY_SET quillbox_server_dlls)
  install(RUNTIME_DEPENDENCY_SET quillbox_server_dlls DESTINATION server
    PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
    POST_EXCLUDE_REGEXES ".*[Ss]ystem32/.*"
    DIRECTORIES $ENV{PATH})
endif()

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_NAME Quillbox)
set(CPACK_PACKAGE_VENDOR "Quillbox developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sticky notes for the desktop, with sync between home computers")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Quillbox)
# A Start menu entry for the desktop program, which lies in the installation folder itself.
set(CPACK_PACKAGE_EXECUTABLES Quillbox Quillbox)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_DISPLAY_NAME Quillbox)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The sign-in entry names the installed program: it goes with it.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
  "DeleteRegValue HKCU 'Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run' 'Quillbox sync server'")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)

# `cmake --install` lays the launcher out as a desktop application of this platform:
#
#   <prefix>/lib/velmo-launcher/velmo-launcher     the executable (the self-updater replaces this
#                                                   file in place)
#   <prefix>/lib/velmo-launcher/content/            the seed content, where the launcher looks for it
#                                                   beside its executable (not made by the build)
#   <prefix>/bin/velmo-launcher                     a symbolic link to the executable
#   <prefix>/share/applications/<bundle id>.desktop the desktop entry
#   <prefix>/share/icons/hicolor/<n>x<n>/apps/<bundle id>.png   the icons, 32, 128 and 256 px
#
# The executable has a folder of its own because the launcher looks for its seed content in the
# folder "content" beside its executable (links resolved): in bin/ it would have to be bin/content.
set(VO_APP_DIR lib/velmo-launcher)

install(TARGETS velmo-launcher RUNTIME DESTINATION ${VO_APP_DIR})
# The icons are made with the launcher, so that the install works from every build folder that
# built it (the demo's builds only the launcher and the release tool).
add_dependencies(velmo-launcher vo_icons)
foreach(size 32 128 256)
  install(FILES ${VO_ICON_DIR}/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${VO_BUNDLE_ID}.png)
endforeach()

set(VO_DESKTOP_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/install/velmo-launcher.desktop.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/install_links.cmake.in
               ${PROJECT_BINARY_DIR}/install_links.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_links.cmake)

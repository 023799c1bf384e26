# The server program's windows: tray icon and popup menu, splash, about and
# wait windows (zuvo_windows). Included by server/app/CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(zuvo_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/uPictures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uMetafile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uPictureWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uSplash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uAbout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uWaitForm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uTrayIcon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uWindowsService.cpp
)
target_include_directories(zuvo_windows PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zuvo_windows PUBLIC zuvo_config zuvo_util plat_gui plat Qt6::Widgets)
list(APPEND ZUVO_SERVICE_LIBS zuvo_windows)

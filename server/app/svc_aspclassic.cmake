# ASP Classic server control: the component interface and the controller
# (zuvo_aspclassic, no windows) and the service steps of the server program.
# Included by server/app/CMakeLists.txt.
if(NOT TARGET zuvo_svc_aspclassic)
  add_library(zuvo_aspclassic STATIC
    ${CMAKE_CURRENT_LIST_DIR}/uWebSvrASP.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uASPClassic.cpp
  )
  # zuvo_activex comes from svc_external.cmake (names resolve at generation).
  target_link_libraries(zuvo_aspclassic PUBLIC zuvo_activex zuvo_config plat)

  add_library(zuvo_svc_aspclassic STATIC ${CMAKE_CURRENT_LIST_DIR}/uASPClassicService.cpp)
  target_link_libraries(zuvo_svc_aspclassic PUBLIC zuvo_aspclassic)
  list(APPEND ZUVO_SERVICE_LIBS zuvo_svc_aspclassic)
endif()

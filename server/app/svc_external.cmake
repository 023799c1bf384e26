# External programs, COM registration and the ASP.NET server program.
# Included by server/app/CMakeLists.txt.
if(NOT TARGET zuvo_svc_external)
  # Self-registration of COM libraries (also used by the ASP Classic control).
  add_library(zuvo_activex STATIC ${CMAKE_CURRENT_LIST_DIR}/uActiveXUtil.cpp)
  target_link_libraries(zuvo_activex PUBLIC plat)

  # The text that zuvodotnet.exe shares with us to check its start token.
  set(ZUVO_DOTNET_TOKEN_TEXT "ZuvoPro dotNet WebServer" CACHE STRING
      "Text shared with zuvodotnet.exe for its start token")
  add_library(zuvo_svc_external STATIC ${CMAKE_CURRENT_LIST_DIR}/uExternalPrograms.cpp)
  target_compile_definitions(zuvo_svc_external PRIVATE ZUVO_DOTNET_TOKEN_TEXT="${ZUVO_DOTNET_TOKEN_TEXT}")
  target_link_libraries(zuvo_svc_external PUBLIC zuvo_activex zuvo_config zuvo_util plat)
  list(APPEND ZUVO_SERVICE_LIBS zuvo_svc_external)
endif()

# CGI runner and ISAPI extension host: part of the HTTP engine's library.
target_sources(zuvo_http PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/idEnvList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idRunnerText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idCGIRunner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idISAPIRunner.cpp
)
# Extensions call GetLastError/SetLastError of the program that loads them: every
# executable linking the engine exports exactly these two symbols.
target_link_options(zuvo_http INTERFACE
  "LINKER:--export-dynamic-symbol=GetLastError"
  "LINKER:--export-dynamic-symbol=SetLastError"
)

# Request dispatch: the URL mapping below the document folder and the handlers
# of the HTTP server's events. Included by server/app/CMakeLists.txt.
add_library(zuvo_dispatch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/uUrlMapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uDispatch.cpp
)
target_include_directories(zuvo_dispatch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zuvo_dispatch PUBLIC zuvo_http zuvo_config plat)

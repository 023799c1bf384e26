# Database servers: the data copies and the MySQL, Firebird and PostgreSQL
# starts and stops (zuvo_databases). Included by server/app/CMakeLists.txt.
if(NOT TARGET zuvo_databases)
  add_library(zuvo_databases STATIC
    ${CMAKE_CURRENT_LIST_DIR}/uDatabases.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uDatabasesForm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uPostgreSQL.cpp
  )
  target_include_directories(zuvo_databases PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zuvo_databases PUBLIC zuvo_config zuvo_util plat)
endif()

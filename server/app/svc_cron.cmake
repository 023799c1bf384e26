# Scheduled jobs: the job list and its thread (zuvo_cron, no windows) and the
# service steps of the server program. Included by server/app/CMakeLists.txt.
if(NOT TARGET zuvo_svc_cron)
  find_package(CURL REQUIRED)
  add_library(zuvo_cron STATIC ${CMAKE_CURRENT_LIST_DIR}/uZuvoCron.cpp)
  target_link_libraries(zuvo_cron PUBLIC zuvo_config plat PRIVATE CURL::libcurl)

  add_library(zuvo_svc_cron STATIC ${CMAKE_CURRENT_LIST_DIR}/uCronService.cpp)
  target_link_libraries(zuvo_svc_cron PUBLIC zuvo_cron)
  list(APPEND ZUVO_SERVICE_LIBS zuvo_svc_cron)
endif()

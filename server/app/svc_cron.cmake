# Scheduled jobs: the job list and its thread (zuvo_cron, no windows) and the
# service steps of the server program. Included by server/app/CMakeLists.txt.
if(NOT TARGET zuvo_svc_cron)
  find_package(CURL REQUIRED)
  add_library(zuvo_cron STATIC ${CMAKE_CURRENT_LIST_DIR}/uZuvoCron.cpp)
  # libcurl's headers only: the library itself is loaded when a job first fetches a URL.
  target_include_directories(zuvo_cron PRIVATE ${CURL_INCLUDE_DIRS})
  target_link_libraries(zuvo_cron PUBLIC zuvo_config plat ${CMAKE_DL_LIBS})

  add_library(zuvo_svc_cron STATIC ${CMAKE_CURRENT_LIST_DIR}/uCronService.cpp)
  target_link_libraries(zuvo_svc_cron PUBLIC zuvo_cron)
  list(APPEND ZUVO_SERVICE_LIBS zuvo_svc_cron)
endif()

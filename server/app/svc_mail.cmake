# Mail: the SMTP server, the store and queue of received mail, and sending
# through one SMTP server or straight to the mail exchangers (zuvo_mail).
# Included by server/app/CMakeLists.txt.
add_library(zuvo_mail STATIC
  ${CMAKE_CURRENT_LIST_DIR}/IdMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IdSMTPServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IdSMTP.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uIdSMTPRelay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uMailQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uZuvoMail.cpp
)
target_include_directories(zuvo_mail PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zuvo_mail PUBLIC zuvo_config zuvo_util plat_dns plat_gui plat)
list(APPEND ZUVO_SERVICE_LIBS zuvo_mail)

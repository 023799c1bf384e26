# Shared utilities of the server program (zuvo_util): folder copy and wipe,
# program starts, the log file, version information, file lists and MD5.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

# The server program's own version strings, compiled in.
set(ZUVO_VERSION_BUILD 0 CACHE STRING "Fourth part of the file version")
set(ZUVO_VERSION_COMPANY_NAME "Zuvo" CACHE STRING "Version string CompanyName")
set(ZUVO_VERSION_FILE_DESCRIPTION "Zuvo portable web server" CACHE STRING "Version string FileDescription")
set(ZUVO_VERSION_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${ZUVO_VERSION_BUILD}")
set(ZUVO_VERSION_INTERNAL_NAME "Zuvo" CACHE STRING "Version string InternalName")
set(ZUVO_VERSION_LEGAL_COPYRIGHT "" CACHE STRING "Version string LegalCopyright")
set(ZUVO_VERSION_LEGAL_TRADEMARKS "" CACHE STRING "Version string LegalTrademarks")
set(ZUVO_VERSION_ORIGINAL_FILENAME "Zuvo" CACHE STRING "Version string OriginalFilename")
set(ZUVO_VERSION_PRODUCT_NAME "Zuvo" CACHE STRING "Version string ProductName")
set(ZUVO_VERSION_PRODUCT_VERSION "${ZUVO_VERSION_FILE_VERSION}")
set(ZUVO_VERSION_COMMENTS "" CACHE STRING "Version string Comments")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/uVersionStrings.h.in
               ${PROJECT_BINARY_DIR}/generated/server/util/uVersionStrings.h @ONLY)

add_library(zuvo_util STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/uMD5.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uFileList.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uZuvoFiles.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uZuvoShell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uExecAndWait.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uHTTPLogFile.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/uVersionInfo.cpp
)
target_include_directories(zuvo_util PRIVATE ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(zuvo_util PUBLIC plat PRIVATE OpenSSL::Crypto)

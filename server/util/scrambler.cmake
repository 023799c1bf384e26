# Credential scrambler decoder; its constants header is shared with the editor's encoder.
add_library(zuvo_scrambler STATIC
  ${CMAKE_CURRENT_LIST_DIR}/uEncrypt.cpp
)
target_include_directories(zuvo_scrambler PUBLIC ${PROJECT_SOURCE_DIR})

# Message framing: request body length and coding, persistence, bodiless answers.
target_sources(zuvo_http PRIVATE ${CMAKE_CURRENT_LIST_DIR}/IdHTTPFraming.cpp)

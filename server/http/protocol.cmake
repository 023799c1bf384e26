# Request rules: known methods, Host lines, NUL in paths, conditional GET.
target_sources(zuvo_http PRIVATE ${CMAKE_CURRENT_LIST_DIR}/IdHTTPRules.cpp)

# A process of a small single-instance application for the multi-process tests: it serves
# messages or hands one to a running instance (see helper_singleinstance.cpp).
add_executable(singleinstancehelper ${CMAKE_CURRENT_SOURCE_DIR}/helper_singleinstance.cpp)
target_link_libraries(singleinstancehelper PRIVATE obriskgui)
obrisk_warnings(singleinstancehelper)
set_target_properties(singleinstancehelper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test/gui)

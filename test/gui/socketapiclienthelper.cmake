# The command-line stand-in for a file-manager extension (see helper_socketapiclient.cpp).
add_executable(socketapiclienthelper ${CMAKE_CURRENT_SOURCE_DIR}/helper_socketapiclient.cpp)
target_link_libraries(socketapiclienthelper PRIVATE Qt5::Core Qt5::Network)
obrisk_warnings(socketapiclienthelper)
set_target_properties(socketapiclienthelper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test/gui)

# The program binary as users meet it, under a real X display (xvfb-run): several instances
# with their own folders against the test server.
# The program's test build: the program itself with a driver that plays the user of a first start.
set(driven ${APPLICATION_EXECUTABLE}-driven)
add_executable(${driven} ${CMAKE_SOURCE_DIR}/src/gui/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/program/programdriver.cpp)
target_link_libraries(${driven} PRIVATE obriskgui Qt5::Test)
obrisk_warnings(${driven})

set(target tst_gui_wholeprogram)
add_executable(${target}
    ${CMAKE_CURRENT_SOURCE_DIR}/program/tst_wholeprogram.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/program/device.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/program)
target_link_libraries(${target} PRIVATE Qt5::Test testsupport obriskgui obrisksync faldra)
target_compile_definitions(${target} PRIVATE
    OBRISK_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OBRISK_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OBRISK_DRIVEN_PROGRAM="$<TARGET_FILE:${driven}>")
obrisk_warnings(${target})
add_dependencies(${target} ${APPLICATION_EXECUTABLE} ${driven})
add_test(NAME gui_wholeprogram COMMAND xvfb-run -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${target}>)
set(wholeprogram_env ${OBRISK_TEST_ENV})
list(FILTER wholeprogram_env EXCLUDE REGEX "^QT_QPA_PLATFORM=")
list(APPEND wholeprogram_env "QT_QPA_PLATFORM=xcb")
set_tests_properties(gui_wholeprogram PROPERTIES ENVIRONMENT "${wholeprogram_env}" TIMEOUT 900)

# Tests of the embedded login browser. The web engine needs a real display, so they run under
# xvfb-run with the xcb platform; as root Chromium's sandbox cannot start and is switched off
# by the test itself (never by the program).
set(target tst_gui_webview)
add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/webengine_webview.cpp ${CMAKE_CURRENT_SOURCE_DIR}/browserstandin.cpp)
target_link_libraries(${target} PRIVATE Qt5::Test testsupport obriskwebview obriskgui obrisksync faldra)
target_compile_definitions(${target} PRIVATE
    OBRISK_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OBRISK_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
obrisk_warnings(${target})
add_test(NAME gui_webview COMMAND xvfb-run -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${target}>)
set(webview_env ${OBRISK_TEST_ENV})
list(FILTER webview_env EXCLUDE REGEX "^QT_QPA_PLATFORM=")
list(APPEND webview_env "QT_QPA_PLATFORM=xcb")
set_tests_properties(gui_webview PROPERTIES ENVIRONMENT "${webview_env}" TIMEOUT 600)

# The login browser loaded as a module by a process that does not link it.
set(target tst_gui_webviewloader)
add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/webengine_loader.cpp)
target_link_libraries(${target} PRIVATE Qt5::Test testsupport obriskgui obrisksync faldra)
target_compile_definitions(${target} PRIVATE OBRISK_TEST_FALDRA_FILE="$<TARGET_FILE:faldra>")
obrisk_warnings(${target})
add_dependencies(${target} obriskwebview)
add_test(NAME gui_webviewloader COMMAND xvfb-run -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${target}>)
set_tests_properties(gui_webviewloader PROPERTIES ENVIRONMENT "${webview_env}" TIMEOUT 600)

# Neither the program nor its library (nor what they need) may bring the web engine in at start.
# The login browser module must, or the check itself would be blind.
set(no_engine $<TARGET_FILE:${APPLICATION_EXECUTABLE}> $<TARGET_FILE:obriskgui>)
# The benchmark driver, defined after the tests, stands for every other program on obriskgui.
if(BUILD_BENCH AND EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
    list(APPEND no_engine $<TARGET_FILE:syncdriver>)
endif()
add_test(NAME gui_no_webengine_at_start
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/program/checkwebenginelinks.sh $<TARGET_FILE:obriskwebview> ${no_engine})

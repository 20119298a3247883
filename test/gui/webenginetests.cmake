# Tests of the embedded login browser. The web engine needs a real display, so they run under
# xvfb-run with the xcb platform; as root Chromium's sandbox cannot start and is switched off
# by the test itself (never by the program).
set(target tst_gui_webview)
add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/webengine_webview.cpp ${CMAKE_CURRENT_SOURCE_DIR}/browserstandin.cpp)
target_link_libraries(${target} PRIVATE Qt5::Test testsupport obriskgui obrisksync faldra)
target_compile_definitions(${target} PRIVATE
    OBRISK_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OBRISK_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
obrisk_warnings(${target})
add_test(NAME gui_webview COMMAND xvfb-run -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${target}>)
set(webview_env ${OBRISK_TEST_ENV})
list(FILTER webview_env EXCLUDE REGEX "^QT_QPA_PLATFORM=")
list(APPEND webview_env "QT_QPA_PLATFORM=xcb")
set_tests_properties(gui_webview PROPERTIES ENVIRONMENT "${webview_env}" TIMEOUT 600)

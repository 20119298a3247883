# Test registration.
#
# Every test area folder (test/libfaldra, test/libsync, test/gui, ...) builds each tst_<name>.cpp
# into its own QtTest executable, registered with CTest as <area>_<name>. A test that needs more
# sources or libraries lists them in a file <name>.cmake beside it, setting the variables
# TEST_EXTRA_SOURCES and TEST_EXTRA_LIBS; a folder may also hold other *.cmake files for special
# tests (they are included as they are).

set(OBRISK_TEST_ENV
    "QT_QPA_PLATFORM=offscreen"
    "QT_LOGGING_RULES=*.debug=false"
    "OBRISK_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "OBRISK_TEST_SERVER=${CMAKE_SOURCE_DIR}/test/server/obriskserver.py")

function(obrisk_add_qtest area name)
    set(options)
    set(multi SOURCES LIBS)
    cmake_parse_arguments(T "${options}" "" "${multi}" ${ARGN})
    set(target tst_${area}_${name})
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE Qt5::Test testsupport ${T_LIBS})
    target_compile_definitions(${target} PRIVATE
        OBRISK_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        OBRISK_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    obrisk_warnings(${target})
    add_test(NAME ${area}_${name} COMMAND ${target})
    set_tests_properties(${area}_${name} PROPERTIES ENVIRONMENT "${OBRISK_TEST_ENV}" TIMEOUT 600)
endfunction()

# Builds every tst_*.cpp of the calling folder; default libraries are given by the folder.
function(obrisk_add_qtests_in_folder area)
    set(default_libs ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
    foreach(src ${tests})
        get_filename_component(base ${src} NAME_WE)
        string(REGEX REPLACE "^tst_" "" name ${base})
        set(TEST_EXTRA_SOURCES)
        set(TEST_EXTRA_LIBS)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${base}.cmake)
            include(${CMAKE_CURRENT_SOURCE_DIR}/${base}.cmake)
        endif()
        obrisk_add_qtest(${area} ${name} SOURCES ${src} ${TEST_EXTRA_SOURCES} LIBS ${default_libs} ${TEST_EXTRA_LIBS})
    endforeach()
    file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    foreach(f ${extra})
        get_filename_component(base ${f} NAME_WE)
        if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${base}.cpp)
            include(${f})
        endif()
    endforeach()
endfunction()

# The setup dialog's stand-in, while the dialog itself is not in the tree.
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/gui/wizard/verdanewizard.cpp)
    set(TEST_EXTRA_SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/verdanewizarddouble.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/verdanewizarddouble.h
        ${CMAKE_SOURCE_DIR}/src/gui/wizard/verdanewizard.h)
endif()

# The sync driver's test runs the driver program itself: it is built first, and its path is
# compiled into the test. Without the benchmarks or the program's library there is no driver and
# the test skips.
if(BUILD_BENCH AND TARGET obriskgui AND TARGET tst_libsync_syncdriver)
    add_dependencies(tst_libsync_syncdriver syncdriver)
    target_compile_definitions(tst_libsync_syncdriver PRIVATE SYNCDRIVER_PATH="$<TARGET_FILE:syncdriver>")
endif()

# The program makes and frees a few hundred small objects for every file it moves (requests,
# replies, strings, records), all on its GUI thread. tcmalloc's per-thread caches serve them in a
# fraction of glibc's instructions, and keep less memory for a large listing. Only the program
# and the benchmarks that stand for it take it; the tests of the libraries keep the system's
# allocator, and a sanitizer build brings its own.
option(OBRISK_TCMALLOC "Link the program with tcmalloc (libgoogle-perftools-dev)" ON)
set(OBRISK_ALLOCATOR_LIBRARY "")
if(OBRISK_TCMALLOC AND NOT OBRISK_SANITIZE)
    find_library(OBRISK_TCMALLOC_LIBRARY NAMES tcmalloc_minimal)
    if(NOT OBRISK_TCMALLOC_LIBRARY)
        message(FATAL_ERROR "tcmalloc_minimal not found: install libgoogle-perftools-dev, or configure with -DOBRISK_TCMALLOC=OFF")
    endif()
    set(OBRISK_ALLOCATOR_LIBRARY ${OBRISK_TCMALLOC_LIBRARY})
endif()

# Links target with the program's allocator. It is kept even though nothing names it: it takes
# the place of malloc and free for the whole process.
function(obrisk_use_program_allocator target)
    if(OBRISK_ALLOCATOR_LIBRARY)
        target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${OBRISK_ALLOCATOR_LIBRARY}
            "-Wl,--pop-state")
    endif()
endfunction()

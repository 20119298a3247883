# With globbed sources, a header that is new to a target does not make moc run again by itself
# (the generated rule knows only the headers it saw last time), so its meta-object code would be
# missing at link time. When a target's source list changes, drop the moc time stamp so the next
# build scans again.
function(obrisk_autogen_follows_sources target)
    get_target_property(srcs ${target} SOURCES)
    get_target_property(bindir ${target} BINARY_DIR)
    string(MD5 hash "${srcs}")
    set(record "${bindir}/${target}_autogen_sources.md5")
    set(old "")
    if(EXISTS "${record}")
        file(READ "${record}" old)
    endif()
    if(NOT old STREQUAL hash)
        file(REMOVE "${bindir}/${target}_autogen/timestamp")
        file(WRITE "${record}" "${hash}")
    endif()
endfunction()

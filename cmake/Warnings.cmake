# Warnings on for our own code; a warning in new code is fixed, not silenced.
function(obrisk_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

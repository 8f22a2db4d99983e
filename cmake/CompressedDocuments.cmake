# zolta_install_compressed(TARGET_NAME DESTINATION FILE...): installs each file gzip-compressed
# (as distributions keep manuals and changelogs) into DESTINATION; TARGET_NAME builds them.
function(zolta_install_compressed target_name destination)
    find_program(GZIP_PROGRAM gzip REQUIRED)
    set(compressed)
    foreach(source IN LISTS ARGN)
        get_filename_component(name ${source} NAME)
        set(copy ${CMAKE_CURRENT_BINARY_DIR}/${name})
        add_custom_command(OUTPUT ${copy}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
            COMMAND ${GZIP_PROGRAM} -9nf ${copy}
            DEPENDS ${source} VERBATIM)
        list(APPEND compressed ${copy}.gz)
    endforeach()
    add_custom_target(${target_name} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${destination})
endfunction()

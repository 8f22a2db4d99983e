# zolta_deploy_windows(TARGET...): cmake --install lays the programs out in a folder that runs on
# a Windows machine with neither Qt nor MinGW: the DLLs they need (found by reading their import
# tables, so nothing is kept by hand), the Windows platform plugin and the style plugin.
# Qt's own deploy script does this on a Windows host; when cross-compiling Qt 6.4 has none.
function(zolta_deploy_windows)
    if(NOT CMAKE_CROSSCOMPILING)
        foreach(target IN LISTS ARGN)
            if(Qt6_VERSION VERSION_GREATER_EQUAL 6.5)
                qt_generate_deploy_app_script(TARGET ${target} OUTPUT_SCRIPT deploy_script
                    NO_TRANSLATIONS)
            else()
                qt_generate_deploy_app_script(TARGET ${target} FILENAME_VARIABLE deploy_script)
            endif()
            install(SCRIPT ${deploy_script})
        endforeach()
        return()
    endif()

    # Where the MinGW runtime DLLs are: beside libstdc++ and beside libwinpthread.
    set(runtime_directories)
    foreach(dll libstdc++-6.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
            OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
        get_filename_component(found "${found}" DIRECTORY)
        get_filename_component(found "${found}" REALPATH)
        list(APPEND runtime_directories "${found}")
    endforeach()

    set(programs)
    foreach(target IN LISTS ARGN)
        list(APPEND programs "$<TARGET_FILE:${target}>")
    endforeach()
    set(plugins "$<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>")
    set(plugin_folders platforms)
    if(TARGET Qt6::QWindowsVistaStylePlugin)
        list(APPEND plugins "$<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>")
        list(APPEND plugin_folders styles)
    endif()

    install(CODE "
        set(ZOLTA_PROGRAMS \"${programs}\")
        set(ZOLTA_PLUGINS \"${plugins}\")
        set(ZOLTA_PLUGIN_FOLDERS \"${plugin_folders}\")
        set(ZOLTA_DLL_DIRECTORIES \"$<TARGET_FILE_DIR:Qt6::Core>;${runtime_directories}\")
        set(ZOLTA_OBJDUMP \"${CMAKE_OBJDUMP}\")
        set(ZOLTA_STRIP \"${CMAKE_STRIP}\")
        set(ZOLTA_BIN \"${CMAKE_INSTALL_BINDIR}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/InstallWindowsRuntime.cmake\")
    ")
endfunction()

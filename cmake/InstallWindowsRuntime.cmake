# Run by cmake --install for a cross-built Windows program: copies the DLLs that the programs
# and plugins import (read from their import tables with the MinGW objdump, then from the
# imports of each DLL found, until nothing new turns up) and the plugins into the install's bin
# folder. Windows' own DLLs are not found in the given folders and stay behind.
# Set by the caller: ZOLTA_PROGRAMS, ZOLTA_PLUGINS and ZOLTA_PLUGIN_FOLDERS (pairwise),
# ZOLTA_DLL_DIRECTORIES, ZOLTA_OBJDUMP, ZOLTA_STRIP, ZOLTA_BIN (relative to the prefix).

cmake_policy(VERSION 3.21) # install scripts start with old policies

set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${ZOLTA_OBJDUMP}")

# CMake looks DLL names up in lower case, which a case-sensitive file system does not match
# (Qt6Core.dll): it reports those as unresolved, and they are found here by their lower-case name.
set(available)
foreach(directory IN LISTS ZOLTA_DLL_DIRECTORIES)
    file(GLOB dlls "${directory}/*.dll")
    list(APPEND available ${dlls})
endforeach()

set(found)
while(TRUE)
    file(GET_RUNTIME_DEPENDENCIES
        EXECUTABLES ${ZOLTA_PROGRAMS}
        MODULES ${ZOLTA_PLUGINS}
        LIBRARIES ${found}
        DIRECTORIES ${ZOLTA_DLL_DIRECTORIES}
        PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
        RESOLVED_DEPENDENCIES_VAR resolved
        UNRESOLVED_DEPENDENCIES_VAR unresolved)
    list(LENGTH found before)
    list(APPEND found ${resolved})
    foreach(name IN LISTS unresolved)
        foreach(dll IN LISTS available)
            get_filename_component(candidate "${dll}" NAME)
            string(TOLOWER "${candidate}" candidate)
            if(candidate STREQUAL name)
                list(APPEND found "${dll}")
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES found)
    list(LENGTH found after)
    if(after EQUAL before)
        break()
    endif()
endwhile()

set(bin "${CMAKE_INSTALL_PREFIX}/${ZOLTA_BIN}")
set(copied)
foreach(dll IN LISTS found)
    file(INSTALL "${dll}" DESTINATION "${bin}")
    get_filename_component(name "${dll}" NAME)
    list(APPEND copied "${bin}/${name}")
endforeach()
foreach(plugin folder IN ZIP_LISTS ZOLTA_PLUGINS ZOLTA_PLUGIN_FOLDERS)
    file(INSTALL "${plugin}" DESTINATION "${bin}/${folder}")
    get_filename_component(name "${plugin}" NAME)
    list(APPEND copied "${bin}/${folder}/${name}")
endforeach()
if(CMAKE_INSTALL_DO_STRIP)
    foreach(file IN LISTS copied)
        execute_process(COMMAND "${ZOLTA_STRIP}" --strip-unneeded "${file}"
                        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()

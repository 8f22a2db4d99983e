# Optimised builds on Linux carry the protections and optimisation that every Debian package
# gets: the flags come from dpkg-buildflags (all hardening on) where it exists, so that a Debian
# build and ours agree, and otherwise the same flags are written out here.
if(NOT (CMAKE_SYSTEM_NAME STREQUAL "Linux") OR ZOLTA_SANITIZE OR ZOLTA_FUZZ)
    return()
endif()

set(zolta_compile_flags "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security")
set(zolta_preprocessor_flags "-Wdate-time -D_FORTIFY_SOURCE=2")
set(zolta_link_flags "-Wl,-z,relro -Wl,-z,now")
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
    foreach(kind CXXFLAGS CPPFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                    ${DPKG_BUILDFLAGS} --get ${kind}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE zolta_flags OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE zolta_result)
        if(zolta_result EQUAL 0)
            if(kind STREQUAL "CXXFLAGS")
                set(zolta_compile_flags "${zolta_flags}")
            elseif(kind STREQUAL "CPPFLAGS")
                set(zolta_preprocessor_flags "${zolta_flags}")
            else()
                set(zolta_link_flags "${zolta_flags}")
            endif()
        endif()
    endforeach()
endif()

# In place of CMake's own -O3 (Release) and -O2 -g (RelWithDebInfo).
foreach(config RELEASE RELWITHDEBINFO)
    set(CMAKE_CXX_FLAGS_${config} "${zolta_compile_flags} ${zolta_preprocessor_flags} -DNDEBUG")
    set(CMAKE_EXE_LINKER_FLAGS_${config} "${zolta_link_flags}")
    set(CMAKE_SHARED_LINKER_FLAGS_${config} "${zolta_link_flags}")
endforeach()

# The package test checks these protections on builds that have them.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    set(ZOLTA_HARDENED ON)
endif()

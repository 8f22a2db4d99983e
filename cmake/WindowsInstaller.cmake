# Builds the Windows Installer package with wixl (msitools) from a folder that cmake --install
# laid out for Windows. Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the folder it staged for the
# ZIP, the MSI going beside the ZIP; or on such a folder with a version of one's choice:
#   cmake -D ZOLTA_STAGED=DIR -D ZOLTA_VERSION=2.0 -D ZOLTA_MSI=FILE.msi [-D ZOLTA_WIXL=wixl]
#         -P cmake/WindowsInstaller.cmake
# packaging/setzolta2dry.wxs describes the product; the files of DIR/bin are listed here, in a
# fragment written beside FILE.msi, so that whatever the deploy step copied is installed and
# nothing is kept by hand.

cmake_minimum_required(VERSION 3.21)

if(CPACK_TEMPORARY_INSTALL_DIRECTORY)
    set(ZOLTA_STAGED "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
    set(ZOLTA_VERSION "${CPACK_PACKAGE_VERSION}")
    set(ZOLTA_MSI "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
    set(ZOLTA_WIXL "${CPACK_ZOLTA_WIXL}")
endif()
foreach(variable ZOLTA_STAGED ZOLTA_VERSION ZOLTA_MSI)
    if(NOT ${variable})
        message(FATAL_ERROR "WindowsInstaller.cmake: ${variable} is not set")
    endif()
endforeach()
get_filename_component(ZOLTA_STAGED "${ZOLTA_STAGED}" ABSOLUTE)
get_filename_component(ZOLTA_MSI "${ZOLTA_MSI}" ABSOLUTE)
if(NOT ZOLTA_WIXL)
    set(ZOLTA_WIXL wixl)
endif()
# Windows Installer compares major.minor.build, each a number (255, 255 and 65535 at most).
if(NOT ZOLTA_VERSION MATCHES "^[0-9]+\\.[0-9]+(\\.[0-9]+)?$")
    message(FATAL_ERROR "WindowsInstaller.cmake: ${ZOLTA_VERSION} is no Windows Installer version")
endif()

get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(product "${source}/packaging/setzolta2dry.wxs")
set(bin "${ZOLTA_STAGED}/bin")
if(NOT EXISTS "${bin}/SetZolta2Dry.exe")
    message(FATAL_ERROR "WindowsInstaller.cmake: no ${bin}/SetZolta2Dry.exe")
endif()

# Everything the install lays out is in bin/: anything beside it would be missing from the
# package.
file(GLOB_RECURSE outside RELATIVE "${ZOLTA_STAGED}" LIST_DIRECTORIES false "${ZOLTA_STAGED}/*")
list(FILTER outside EXCLUDE REGEX "^bin/")
if(outside)
    message(FATAL_ERROR "WindowsInstaller.cmake: installed outside bin/, not packaged: ${outside}")
endif()

# A different ProductCode for each version and the same one for the same version: a name-based
# GUID of the version, in the UpgradeCode's namespace.
file(STRINGS "${product}" upgrade_line REGEX "UpgradeCode=\"[-0-9A-F]+\"")
string(REGEX MATCH "[-0-9A-F]+\"" upgrade_code "${upgrade_line}")
string(REPLACE "\"" "" upgrade_code "${upgrade_code}")
string(UUID product_code NAMESPACE "${upgrade_code}" NAME "${ZOLTA_VERSION}" TYPE SHA1 UPPER)

# Identifiers in the package's tables: letters, digits and underscores, unique.
set(used_ids)
function(msi_id kind path out)
    string(MAKE_C_IDENTIFIER "${kind}_${path}" id)
    if(id IN_LIST used_ids)
        message(FATAL_ERROR "WindowsInstaller.cmake: two files are both named ${id}")
    endif()
    set(used_ids ${used_ids} ${id} PARENT_SCOPE)
    set(${out} ${id} PARENT_SCOPE)
endfunction()

# wixl finds source files only relative to the folders of its input files: every path is given
# relative to the fragment's folder.
string(REGEX REPLACE "\\.msi$" "" base "${ZOLTA_MSI}")
get_filename_component(fragment_folder "${base}" DIRECTORY)
file(RELATIVE_PATH source_bin "${fragment_folder}" "${bin}")
file(RELATIVE_PATH icon "${fragment_folder}" "${source}/app/setzolta2dry.ico")

# The folders under bin/ (Qt's plugin folders) and their files, one component each: the program
# itself is the product's own component, with the shortcut.
file(GLOB_RECURSE folders RELATIVE "${bin}" LIST_DIRECTORIES true "${bin}/*")
file(GLOB_RECURSE files RELATIVE "${bin}" LIST_DIRECTORIES false "${bin}/*")
list(REMOVE_ITEM folders ${files})
list(SORT folders)
list(SORT files)
list(REMOVE_ITEM files SetZolta2Dry.exe)

set(fragment "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<!-- Written by cmake/WindowsInstaller.cmake from ${bin} -->
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Fragment>\n")
set(components)
foreach(folder "" ${folders})
    if(folder STREQUAL "")
        string(APPEND fragment "    <DirectoryRef Id=\"INSTALLDIR\">\n")
    else()
        # Inside its parent folder, which came before it.
        get_filename_component(parent "${folder}" DIRECTORY)
        get_filename_component(name "${folder}" NAME)
        set(parent_id INSTALLDIR)
        if(parent)
            string(MAKE_C_IDENTIFIER "dir_${parent}" parent_id)
        endif()
        msi_id(dir "${folder}" id)
        string(APPEND fragment "    <DirectoryRef Id=\"${parent_id}\">\n"
            "     <Directory Id=\"${id}\" Name=\"${name}\">\n")
    endif()
    foreach(file IN LISTS files)
        get_filename_component(file_folder "${file}" DIRECTORY)
        if(file_folder STREQUAL folder)
            msi_id(file "${file}" id)
            string(APPEND fragment "      <Component Id=\"${id}\" Guid=\"*\" Win64=\"yes\">"
                "<File Id=\"${id}\" Source=\"${source_bin}/${file}\" KeyPath=\"yes\"/>"
                "</Component>\n")
            string(APPEND components "      <ComponentRef Id=\"${id}\"/>\n")
        endif()
    endforeach()
    if(folder STREQUAL "")
        string(APPEND fragment "    </DirectoryRef>\n")
    else()
        string(APPEND fragment "     </Directory>\n    </DirectoryRef>\n")
    endif()
endforeach()
string(APPEND fragment "    <ComponentGroup Id=\"RuntimeFiles\">\n${components}"
    "    </ComponentGroup>\n  </Fragment>\n</Wix>\n")

file(WRITE "${base}-files.wxs" "${fragment}")
file(REMOVE "${ZOLTA_MSI}")
execute_process(
    COMMAND "${ZOLTA_WIXL}" --arch x64 -D "Version=${ZOLTA_VERSION}"
            -D "ProductCode=${product_code}" -D "SourceDir=${source_bin}"
            -D "IconFile=${icon}"
            -o "${ZOLTA_MSI}" "${product}" "${base}-files.wxs"
    COMMAND_ERROR_IS_FATAL ANY)

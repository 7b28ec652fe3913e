# revanto_update_library(TARGET
#     SOURCES file...
#     FILE_VERSION x.y.z.w WERSJA_BAZY n WERSJA_LACZNIKA n PRODUCT_NAME text SIGNATURE text
#     [COMPANY_NAME text] [FLAGS Debug,Beta,Special,Private])
#
# Builds an update library: a shared object named "uaktualnienie.bpl" that exports _DoAction as
# include/revanto/update_library.h declares it, and stamps its version information into it after every link with
# `kvtool stamp`. The updater accepts a package only when these values match its catalogue entry (FILE_VERSION,
# WERSJA_BAZY, WERSJA_LACZNIKA) and its installed item (SIGNATURE).
#
# Every library gets a folder of its own under the current binary folder (all of them carry the same file name);
# $<TARGET_FILE:TARGET> names the stamped file. Symbols other than _DoAction are hidden.

# The header lies in include/ of the source tree, or of the prefix where the SDK is installed.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../include/revanto/update_library.h)
    get_filename_component(REVANTO_SDK_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../include ABSOLUTE)
else()
    get_filename_component(REVANTO_SDK_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../../../include ABSOLUTE)
endif()

# Installing the updater's build installs the SDK with it: the header and this file.
if(PROJECT_NAME STREQUAL "Revanto")
    install(FILES ${REVANTO_SDK_INCLUDE_DIR}/revanto/update_library.h DESTINATION include/revanto)
    install(FILES ${CMAKE_CURRENT_LIST_FILE} DESTINATION lib/cmake/revanto)
endif()

function(revanto_update_library target)
    cmake_parse_arguments(ARG ""
        "FILE_VERSION;WERSJA_BAZY;WERSJA_LACZNIKA;PRODUCT_NAME;SIGNATURE;COMPANY_NAME;FLAGS" "SOURCES" ${ARGN})
    foreach(required SOURCES FILE_VERSION WERSJA_BAZY WERSJA_LACZNIKA PRODUCT_NAME SIGNATURE)
        if(NOT DEFINED ARG_${required})
            message(FATAL_ERROR "revanto_update_library(${target}): ${required} is required")
        endif()
    endforeach()
    if(NOT DEFINED ARG_COMPANY_NAME)
        set(ARG_COMPANY_NAME "Belmora")
    endif()

    add_library(${target} SHARED ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${REVANTO_SDK_INCLUDE_DIR})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME uaktualnienie
        PREFIX ""
        SUFFIX ".bpl"
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)

    # kvtool of this build when there is one, else an installed one.
    if(TARGET kvtool)
        set(kvtool $<TARGET_FILE:kvtool>)
        add_dependencies(${target} kvtool)
    else()
        find_program(REVANTO_KVTOOL kvtool REQUIRED)
        set(kvtool ${REVANTO_KVTOOL})
    endif()
    set(objcopy ${CMAKE_OBJCOPY})
    if(NOT objcopy)
        set(objcopy objcopy)
    endif()
    set(flags)
    if(DEFINED ARG_FLAGS)
        set(flags "Flags=${ARG_FLAGS}")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${kvtool} stamp --objcopy ${objcopy} $<TARGET_FILE:${target}>
            "FileVersion=${ARG_FILE_VERSION}"
            "WersjaBazy=${ARG_WERSJA_BAZY}"
            "WersjaLacznika=${ARG_WERSJA_LACZNIKA}"
            "ProductName=${ARG_PRODUCT_NAME}"
            "CompanyName=${ARG_COMPANY_NAME}"
            "Sygnatura=${ARG_SIGNATURE}"
            ${flags}
        COMMENT "Stamping the version information of ${target}"
        VERBATIM)
endfunction()

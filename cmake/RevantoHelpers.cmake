# Common compile options of every target of ours.
function(revanto_target_options target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    if(REVANTO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# revanto_library(NAME [DEPS dep...]): one static library from the *.cpp files of the current folder
# (main.cpp files excluded: they belong to executables).
function(revanto_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/[^/]*main\\.cpp$")
    if(sources)
        add_library(${name} STATIC ${sources})
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
        revanto_target_options(${name})
    else()
        add_library(${name} INTERFACE)
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

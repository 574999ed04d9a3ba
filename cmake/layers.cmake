# Reads the layer table (cmake/layers.txt) and builds the libraries it names.
# Every library links exactly the libraries of the folders its line uses, and
# one small program per library (qelvex_link_<folder>) takes the whole library
# with those links alone: a call into a folder the line does not name leaves
# a symbol undefined and fails the build.
#
# Sets QELVEX_LIBRARY_FOLDERS (the "lib" folders, bottom first) and, for every
# folder of the table, QELVEX_USES_<folder>: the libraries it links.
set(QELVEX_LAYER_TABLE ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QELVEX_LAYER_TABLE})

set(QELVEX_LIBRARY_FOLDERS)
file(STRINGS ${QELVEX_LAYER_TABLE} qelvex_table_lines)
foreach(line IN LISTS qelvex_table_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#" OR line MATCHES "^never[ \t]")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(POP_FRONT fields folder kind)
  if(NOT kind MATCHES "^(lib|tool)$")
    message(FATAL_ERROR "cmake/layers.txt: \"${line}\": the kind is lib or tool")
  endif()
  set(QELVEX_USES_${folder})
  foreach(used IN LISTS fields)
    if(NOT used IN_LIST QELVEX_LIBRARY_FOLDERS)
      message(FATAL_ERROR "cmake/layers.txt: ${folder} uses ${used}, which is not a library on a line above")
    endif()
    list(APPEND QELVEX_USES_${folder} qelvex_${used})
  endforeach()
  if(kind STREQUAL "lib")
    list(APPEND QELVEX_LIBRARY_FOLDERS ${folder})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    add_library(qelvex_${folder} STATIC ${sources})
    target_include_directories(qelvex_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(qelvex_${folder} PUBLIC ${QELVEX_USES_${folder}})
    add_executable(qelvex_link_${folder} ${CMAKE_SOURCE_DIR}/cmake/layer_link_check.cpp)
    target_link_libraries(qelvex_link_${folder} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,qelvex_${folder}>")
  endif()
endforeach()

# Links a program's target to the libraries its folder's line uses.
function(qelvex_link_uses target folder)
  if(NOT DEFINED QELVEX_USES_${folder})
    message(FATAL_ERROR "cmake/layers.txt has no line for ${folder}")
  endif()
  target_link_libraries(${target} PUBLIC ${QELVEX_USES_${folder}})
endfunction()

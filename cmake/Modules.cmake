# One library per top-level folder, assembled from one module target per sub-folder so that
# each module builds and tests on its own.
#
#   driver_module(<target> [DEPS <targets>...])
# builds every .cpp below the calling folder (recursively, skipping sub-folders that declare a
# module of their own) into a static library <target>.
function(driver_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(n IN LISTS nested)
    get_filename_component(ndir ${n} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${ndir}/")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC project_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE project_options ${ARG_DEPS})
  endif()
endfunction()

# Adds every sub-folder with a CMakeLists.txt (each declaring the module <prefix>_<folder>) and
# makes <name> an interface over those modules.
function(driver_layer name prefix)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  set(modules)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
      get_filename_component(sub ${child} NAME)
      list(APPEND modules ${prefix}_${sub})
    endif()
  endforeach()
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE project_options ${modules} ${ARGN})
endfunction()

# zv_add_layer(<name> [DEPS <lower layers>...] [LIBS <external targets>...]
#              [EXCLUDE <regex>...])
#
# One subsystem folder = one object library. Its sources are every .c, .cpp
# and .mm file below the calling folder (the top-level CMakeLists.txt enables
# Objective-C++ once a .mm file exists), minus
# sub-folders that are layers of their own (EXCLUDE). The folder is the
# layer's include root; a layer sees only its own headers and those of the
# layers it names in DEPS, so an include that climbs the layer graph fails to
# compile instead of going unnoticed. Every layer ends up in libZevoraSDK.so.
function(zv_add_layer name)
  cmake_parse_arguments(L "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.c" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/*.mm")
  foreach(rx IN LISTS L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(NOT srcs)
    # A layer whose folder has no sources yet still names its place in the
    # graph: an interface target carries its include root and dependencies.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${L_DEPS} ${L_LIBS} zv_base)
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_LIBS} zv_base)
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden OBJCXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY ZV_LAYERS ${name})
endfunction()

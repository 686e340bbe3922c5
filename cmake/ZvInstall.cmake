# Install rules of the SDK (cmake --install <build> [--prefix <folder>]):
#   lib/libZevoraSDK.so.<version>, its SONAME link libZevoraSDK.so.0 and the
#     development link libZevoraSDK.so;
#   include/ZevoraSDK/  the public headers: those of the flat C interface
#     (vrelapi/*.h but the handle layer below it, vrelapi_xfer.h, which
#     holds engine records by value and which no caller outside needs) and
#     of the Objective-C classes (ZevoraSDK/ZV*.h,
#     ZevoraLog/Pod/Classes/ZV*.h), the UUID helpers an application needs to
#     name a session (zv_encode.h), and every header these include, each
#     where the #include that names it finds it (the layers include each
#     other by bare name, so nearly all lie in that one folder). The
#     parameters record's values (VREL_PRECALC_*, the option flags) bring in
#     the engine's session definition and the few headers it includes;
#   bin/zvcp            the server side a client starts over SSH;
#   lib/pkgconfig/ZevoraSDK.pc
#     relocatable (its prefix is found from its own place), so a staged
#     install works wherever it lands.
include(GNUInstallDirs)

# The headers that |roots| include with "..." (and those include), each with
# the path below include/ZevoraSDK/ where an #include finds it as written: a
# header found beside its includer lies beside it there too, one found in a
# layer folder (|search|, absolute) at the name the #include gives, which
# may have folders of its own. Sets <out>_FILES and <out>_PATHS (same order).
function(zv_header_closure out)
  cmake_parse_arguments(H "" "" "ROOTS;SEARCH" ${ARGN})
  set(todo_files ${H_ROOTS})
  set(todo_paths)
  foreach(root IN LISTS H_ROOTS)
    get_filename_component(n "${root}" NAME)
    list(APPEND todo_paths "${n}")
  endforeach()
  set(files)
  set(paths)
  while(todo_files)
    list(POP_FRONT todo_files header)
    list(POP_FRONT todo_paths path)
    list(FIND paths "${path}" at)
    if(at GREATER -1)
      list(GET files ${at} other)
      if(NOT other STREQUAL header)
        message(FATAL_ERROR "${header} and ${other} would both be installed as ${path}")
      endif()
      continue()
    endif()
    list(APPEND files "${header}")
    list(APPEND paths "${path}")
    file(STRINGS "${header}" lines REGEX "^[ \t]*#[ \t]*(include|import)[ \t]+\"")
    get_filename_component(here "${header}" DIRECTORY)
    get_filename_component(here_path "${path}" DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
      if(EXISTS "${here}/${name}")
        get_filename_component(found "${here}/${name}" REALPATH)
        if(here_path)
          set(found_path "${here_path}/${name}")
        else()
          set(found_path "${name}")
        endif()
      else()
        set(found)
        foreach(dir IN LISTS H_SEARCH)
          if(EXISTS "${dir}/${name}")
            get_filename_component(found "${dir}/${name}" REALPATH)
            set(found_path "${name}")
            break()
          endif()
        endforeach()
        if(NOT found)
          message(FATAL_ERROR "${header} includes \"${name}\", which no layer holds")
        endif()
      endif()
      list(APPEND todo_files "${found}")
      list(APPEND todo_paths "${found_path}")
    endforeach()
  endwhile()
  set(${out}_FILES ${files} PARENT_SCOPE)
  set(${out}_PATHS ${paths} PARENT_SCOPE)
endfunction()

set(_zv_search)
foreach(dir IN LISTS ZV_LAYER_DIRS ITEMS frameworks/c/uac/type_handlers/impl ZevoraLog/Pod/Classes)
  list(APPEND _zv_search "${CMAKE_SOURCE_DIR}/${dir}")
endforeach()
file(GLOB _zv_public_roots
  "${CMAKE_SOURCE_DIR}/vrelapi/*.h"
  "${CMAKE_SOURCE_DIR}/ZevoraSDK/ZV*.h"
  "${CMAKE_SOURCE_DIR}/ZevoraLog/Pod/Classes/ZV*.h")
list(REMOVE_ITEM _zv_public_roots "${CMAKE_SOURCE_DIR}/vrelapi/vrelapi_xfer.h")
list(APPEND _zv_public_roots "${CMAKE_SOURCE_DIR}/utils/src/zv_encode.h")
zv_header_closure(ZV_PUBLIC_HEADERS ROOTS ${_zv_public_roots} SEARCH ${_zv_search})

install(TARGETS ZevoraSDK
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development)
foreach(file path IN ZIP_LISTS ZV_PUBLIC_HEADERS_FILES ZV_PUBLIC_HEADERS_PATHS)
  get_filename_component(dir "${path}" DIRECTORY)
  install(FILES "${file}"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/ZevoraSDK/${dir}" COMPONENT development)
endforeach()
install(TARGETS zvcp RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)

# The path from the .pc file's folder back to the prefix.
file(RELATIVE_PATH _zv_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" _zv_pc_up "${_zv_pc_up}")
configure_file("${CMAKE_SOURCE_DIR}/cmake/ZevoraSDK.pc.in" "${CMAKE_BINARY_DIR}/ZevoraSDK.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/ZevoraSDK.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)

# Install rules of the SDK (cmake --install <build> [--prefix <folder>]):
#   lib/libZevoraSDK.so.<version>, its SONAME link libZevoraSDK.so.0 and the
#     development link libZevoraSDK.so;
#   include/ZevoraSDK/  the installed headers, the interface an application
#     reads (below): every declaration in them is exported by the library,
#     each compiles alone as C11 and C++17 without a warning, and each
#     includes only the others (scripts/check-install holds an install to
#     that);
#   bin/zvcp            the server side a client starts over SSH;
#   lib/pkgconfig/ZevoraSDK.pc
#     relocatable (its prefix is found from its own place), so a staged
#     install works wherever it lands.
include(GNUInstallDirs)

# The installed headers, by hand: a header joins only when an application
# needs what it declares, never because another includes it. The flat C
# API with its records and constants, the stored key and the decryption of
# protected files; the runtime pieces they name (export and linkage
# markers, result codes, the logger's line handler and debug level, the
# UUID and encoding helpers); and the Objective-C classes. The engine's
# records and everything internal stay in the tree (*_internal.h beside the
# module, or the module's own header).
set(ZV_PUBLIC_HEADERS
  vrelapi/vrelapi_session.h
  vrelapi/vrelapi_params.h
  vrelapi/vrelapi_progress.h
  vrelapi/vrelapi_result.h
  vrelapi/vrelapi_ipv6.h
  vrelapi/vrelapi_stored_key.h
  vrelapi/vrelapi_unprotect.h
  utils/src/zv_defs.h
  utils/src/zv_errors.h
  utils/src/zv_log.h
  utils/src/zv_encode.h)
file(GLOB _zv_objc_headers RELATIVE "${CMAKE_SOURCE_DIR}"
  "${CMAKE_SOURCE_DIR}/ZevoraSDK/ZV*.h"
  "${CMAKE_SOURCE_DIR}/ZevoraLog/Pod/Classes/ZV*.h")
list(APPEND ZV_PUBLIC_HEADERS ${_zv_objc_headers})

# They land in one folder and include each other by bare name: an include
# of anything else would leave the application a header it cannot find.
set(_zv_public_names)
foreach(h IN LISTS ZV_PUBLIC_HEADERS)
  get_filename_component(n "${h}" NAME)
  if(n IN_LIST _zv_public_names)
    message(FATAL_ERROR "two installed headers are named ${n}")
  endif()
  list(APPEND _zv_public_names "${n}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZV_PUBLIC_HEADERS})
foreach(h IN LISTS ZV_PUBLIC_HEADERS)
  file(STRINGS "${CMAKE_SOURCE_DIR}/${h}" lines REGEX "^[ \t]*#[ \t]*(include|import)[ \t]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
    if(NOT name IN_LIST _zv_public_names)
      message(FATAL_ERROR "${h} includes \"${name}\", which is not installed (ZV_PUBLIC_HEADERS)")
    endif()
  endforeach()
endforeach()

install(TARGETS ZevoraSDK
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development)
list(TRANSFORM ZV_PUBLIC_HEADERS PREPEND "${CMAKE_SOURCE_DIR}/")
install(FILES ${ZV_PUBLIC_HEADERS}
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/ZevoraSDK" COMPONENT development)
install(TARGETS zvcp RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)

# Libs.private: the libraries the library itself links, for a static link.
# Plain -l flags rather than Requires.private: the installed headers include
# none of their headers, and pkg-config would otherwise need every one's
# development package for --cflags too.
set(_zv_private_libs)
foreach(dep IN ITEMS libssh2 libcurl hiredis lua5.1 liburiparser uuid libxml-2.0 yajl zlib libacl libattr)
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" var "${dep}")
  foreach(l IN LISTS ZVDEP_${var}_LIBRARIES)
    list(APPEND _zv_private_libs "-l${l}")
  endforeach()
endforeach()
list(APPEND _zv_private_libs -lssl -lcrypto -lBlocksRuntime)
foreach(l IN LISTS _zv_gs_link)
  list(APPEND _zv_private_libs "-l${l}")
endforeach()
list(APPEND _zv_private_libs -lobjc -lstdc++ -lm -ldl -lrt -pthread)
list(REMOVE_DUPLICATES _zv_private_libs)
list(JOIN _zv_private_libs " " ZV_PC_LIBS_PRIVATE)

# The path from the .pc file's folder back to the prefix.
file(RELATIVE_PATH _zv_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" _zv_pc_up "${_zv_pc_up}")
configure_file("${CMAKE_SOURCE_DIR}/cmake/ZevoraSDK.pc.in" "${CMAKE_BINARY_DIR}/ZevoraSDK.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/ZevoraSDK.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)

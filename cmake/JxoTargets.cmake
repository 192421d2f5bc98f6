# One library target per area folder. Sources are globbed so that a new unit
# needs no edit here; an area without sources yet is an interface target.
# Each target has a jxo:: alias (jxo_websocket is jxo::websocket, the name it
# has in the installed package) and installs its headers flat into
# include/jxoWebSockets. Paths are the project's own, so the library also
# builds as a sub-project of another one.
set(JXO_INSTALL_INCLUDEDIR include/jxoWebSockets)

function(jxo_area name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set(_root ${jxoWebSockets_SOURCE_DIR}/${dir})
  file(GLOB _src CONFIGURE_DEPENDS ${_root}/*.cpp ${_root}/*/*.cpp)
  file(GLOB _headers CONFIGURE_DEPENDS ${_root}/*.h ${_root}/*/*.h)
  set(_dirs ${_root})
  file(GLOB _subdirs LIST_DIRECTORIES true ${_root}/*)
  foreach(d ${_subdirs})
    if(IS_DIRECTORY ${d})
      list(APPEND _dirs ${d})
    endif()
  endforeach()
  list(TRANSFORM _dirs PREPEND "$<BUILD_INTERFACE:")
  list(TRANSFORM _dirs APPEND ">")
  if(_src)
    add_library(${name} STATIC ${_src})
    set(_scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} ${_dirs} $<INSTALL_INTERFACE:${JXO_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} ${_scope} ${A_DEPS})
  target_compile_features(${name} ${_scope} cxx_std_20)
  jxo_export(${name})
  install(FILES ${_headers} DESTINATION ${JXO_INSTALL_INCLUDEDIR})
endfunction()

# The jxo:: alias and the installed target of a library of the project.
function(jxo_export name)
  string(REGEX REPLACE "^jxo_" "" _short ${name})
  add_library(jxo::${_short} ALIAS ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${_short})
  install(TARGETS ${name} EXPORT jxoWebSocketsTargets ARCHIVE DESTINATION lib)
endfunction()

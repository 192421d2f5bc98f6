# Compiles every file under a folder into one generated unit as byte arrays,
# looked up at run time by file name (jxo::plat::FindResource).
function(jxo_embed_resources target dir)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${dir}/*)
  list(FILTER _files EXCLUDE REGEX "/\\.")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/resources_embedded.cpp)
  set(_gen ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedResourcesGen.cmake)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DDIR=${dir} -P ${_gen}
    DEPENDS ${_files} ${_gen}
    COMMENT "Embedding resources")
  add_library(${target} STATIC ${_out})
  target_include_directories(${target} PRIVATE ${jxoWebSockets_SOURCE_DIR}/platform)
  jxo_export(${target})
endfunction()

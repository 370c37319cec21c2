# larkspan_embed(target NAME file...) turns files into a generated C++ source holding their bytes,
# exposed as `std::span<const EmbeddedFile> NAME()` (see common/embedded.h). Paths are relative to
# the calling folder; larkspan_embed_from(target NAME BASE file...) names another base folder.
function(larkspan_embed_from target name base)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DNAME=${name} -DBASE=${base} "-DFILES=${ARGN}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()

function(larkspan_embed target name)
  larkspan_embed_from(${target} ${name} ${CMAKE_CURRENT_SOURCE_DIR} ${ARGN})
endfunction()

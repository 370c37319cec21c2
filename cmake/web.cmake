# The front end: built with Vite into the build folder (web-dist/, files under assets/ named after their
# content, which the desktop embeds as they are) and, for web mode, Brotli-compressed once by web_served.cmake,
# then compiled into larkspan_web as `std::span<const EmbeddedFile> web_assets()` with paths like
# "index.html.br" and "assets/index.3f9c0a12d4e5.js.br". Which chunks a build yields is known only after it,
# so index.html stands for the whole build.
find_program(LARKSPAN_NPX npx REQUIRED)
find_program(LARKSPAN_BROTLI brotli REQUIRED)
file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/src/*)
set(_web_dist ${CMAKE_BINARY_DIR}/web-dist)
set(_web_outputs ${_web_dist}/index.html)
add_custom_command(OUTPUT ${_web_outputs}
  COMMAND ${LARKSPAN_NPX} vite build --outDir ${_web_dist} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
  DEPENDS ${_web_sources} ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/vite.config.ts
          ${CMAKE_SOURCE_DIR}/web/package.json
  COMMENT "Building the front end"
  VERBATIM)
set(_web_embedded ${CMAKE_BINARY_DIR}/embedded_web_assets.cpp)
add_custom_command(OUTPUT ${_web_embedded}
  COMMAND ${CMAKE_COMMAND} -DDIST=${_web_dist} -DOUT=${CMAKE_BINARY_DIR}/web-served -DBROTLI=${LARKSPAN_BROTLI}
          -DEMBED_OUT=${_web_embedded} -DNAME=web_assets -P ${CMAKE_SOURCE_DIR}/cmake/web_served.cmake
  DEPENDS ${_web_outputs} ${CMAKE_SOURCE_DIR}/cmake/web_served.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Compressing the front end for web mode"
  VERBATIM)
add_library(larkspan_web STATIC ${_web_embedded})
target_include_directories(larkspan_web PUBLIC ${CMAKE_SOURCE_DIR})

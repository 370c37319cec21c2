# The front end: built with Vite into the build folder and compiled into the programs that serve it,
# as `std::span<const EmbeddedFile> web_assets()` with paths like "index.html" and "assets/index.js".
find_program(LARKSPAN_NPX npx REQUIRED)
file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/src/*)
set(_web_dist ${CMAKE_BINARY_DIR}/web-dist)
set(_web_outputs ${_web_dist}/index.html ${_web_dist}/assets/index.js ${_web_dist}/assets/index.css)
add_custom_command(OUTPUT ${_web_outputs}
  COMMAND ${LARKSPAN_NPX} vite build --outDir ${_web_dist} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
  DEPENDS ${_web_sources} ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/vite.config.ts
          ${CMAKE_SOURCE_DIR}/web/package.json
  COMMENT "Building the front end"
  VERBATIM)
add_library(larkspan_web STATIC)
target_include_directories(larkspan_web PUBLIC ${CMAKE_SOURCE_DIR})
larkspan_embed_from(larkspan_web web_assets ${_web_dist} ${_web_outputs})

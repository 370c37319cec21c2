# Script mode: the front end as web mode serves it, from the Vite build in DIST into OUT, then embedded.
# Vite names every file under assets/ after its content ("assets/index.3f9c0a12d4e5.js"), so browsers may
# keep those files for good; index.html is the one fixed name. Every file of the build, the chunks loaded on
# demand included, is Brotli-compressed once, here, and embedded as "<path>.br" by embed_files.cmake
# (EMBED_OUT, NAME).
file(REMOVE_RECURSE ${OUT})
if(NOT EXISTS ${DIST}/index.html)
  message(FATAL_ERROR "the front end build has no index.html")
endif()
file(GLOB_RECURSE _served RELATIVE ${DIST} ${DIST}/*)
list(SORT _served)

set(FILES)
foreach(_file IN LISTS _served)
  get_filename_component(_dir ${OUT}/${_file} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  execute_process(COMMAND ${BROTLI} -f -q 11 -o ${OUT}/${_file}.br ${DIST}/${_file} RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "brotli failed on ${_file}")
  endif()
  list(APPEND FILES ${OUT}/${_file}.br)
endforeach()
set(BASE ${OUT})
set(OUT ${EMBED_OUT})
include(${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

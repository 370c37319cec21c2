# QuickJS is compiled from the checksum-verified source that scripts/setup unpacks; it is never committed.
if(NOT EXISTS "${LARKSPAN_QUICKJS_DIR}/quickjs.c")
  message(FATAL_ERROR "QuickJS source not found in ${LARKSPAN_QUICKJS_DIR}; run scripts/setup first")
endif()
add_library(quickjs STATIC
  ${LARKSPAN_QUICKJS_DIR}/quickjs.c
  ${LARKSPAN_QUICKJS_DIR}/libregexp.c
  ${LARKSPAN_QUICKJS_DIR}/libunicode.c
  ${LARKSPAN_QUICKJS_DIR}/cutils.c
  ${LARKSPAN_QUICKJS_DIR}/dtoa.c)
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2025-04-26")
target_compile_options(quickjs PRIVATE -w -O2)
target_include_directories(quickjs SYSTEM PUBLIC ${LARKSPAN_QUICKJS_DIR})
target_link_libraries(quickjs PUBLIC m Threads::Threads)
# Its code relies on shifts that UBSan reports as undefined; AddressSanitizer still covers it.
if(LARKSPAN_SANITIZE)
  target_compile_options(quickjs PRIVATE -fno-sanitize=undefined)
endif()

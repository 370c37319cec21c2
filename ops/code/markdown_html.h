// HTML for a cmark-gfm document, written straight into one string.
#pragma once

#include <cmark-gfm.h>

#include <string>

namespace larkspan::ops {

// The same bytes as cmark_render_html with CMARK_OPT_UNSAFE and the table, task list and strikethrough
// extensions, without its per-node callbacks and growing buffer. `size_hint` is the expected output size.
std::string markdown_html(cmark_node* document, size_t size_hint);

}

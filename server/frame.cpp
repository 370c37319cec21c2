/*
 * Splices a static sidebar into the served page, inside its empty app element, so the browser can
 * paint it before the script runs. The sidebar has a search row and one button per catalog entry,
 * and each button carries only that entry's HTML-escaped icon.
 */
#include "server/frame.h"

#include "common/text.h"

namespace larkspan::server {

std::string with_workbench_frame(std::string_view html, const Json& catalog)
{
    constexpr std::string_view app = "<div id=\"app\"></div>";
    auto at = html.find(app);
    // With no app element, or a catalog that is not an array, the page goes out exactly as given.
    if (at == std::string_view::npos || !catalog.is_array()) return std::string(html);
    // Inert: nothing in the frame can be focused or pressed, and readers skip it until the page takes over.
    std::string frame = "<div class=\"workbench default web \" inert><aside class=\"sidebar\"><div class=\"search-row\">"
                        "<span class=\"search-field\"><span class=\"magnifier\" aria-hidden=\"true\">⌕</span><input type=\"search\" /></span>"
                        "<button type=\"button\" class=\"icon-button manage-open\">☰</button></div><nav class=\"tool-list\">";
    for (auto const& package : catalog.as_array()) {
        auto const* definition = package.get("definition");
        auto const* icon = definition ? definition->get("icon") : nullptr;
        frame += "<button type=\"button\" class=\"tool-row\"><span class=\"tool-icon\">";
        // A package with no definition, or with an icon that is not a string, still gets a row
        // with an empty icon span, so rows and catalog entries stay one to one.
        if (icon && icon->is_string()) text::append_html_escaped(frame, icon->as_string());
        frame += "</span><span class=\"tool-title\"></span></button>";
    }
    frame += "</nav></aside><main class=\"workspace\"></main></div>";
    std::string page;
    page.reserve(html.size() + frame.size());
    // This offset falls just before the element's "</div>". For example, with the app element at
    // 100 it is 100 + 20 - 6 = 114, so the frame lands between the opening and closing tags.
    auto inside = at + app.size() - std::string_view("</div>").size();
    page.append(html.substr(0, inside)).append(frame).append(html.substr(inside));
    return page;
}

}

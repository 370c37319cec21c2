#include "common/boot_data.h"

namespace larkspan {

std::string with_boot_data(std::string_view html, const Json& data)
{
    std::string json = data.stringify();
    std::string block = "<script type=\"application/json\" id=\"" + std::string(boot_data_id) + "\">";
    block.reserve(block.size() + json.size() + 16);
    // "<" only ever appears inside JSON strings, where \u003c reads back as the same character.
    for (char c : json) {
        if (c == '<') block += "\\u003c";
        else block += c;
    }
    block += "</script>";
    auto at = html.rfind("</body>");
    if (at == std::string_view::npos) at = html.size();
    std::string page;
    page.reserve(html.size() + block.size());
    page.append(html.substr(0, at)).append(block).append(html.substr(at));
    return page;
}

}

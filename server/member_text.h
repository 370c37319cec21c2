#pragma once
#include <optional>
#include <string_view>

namespace larkspan::server {

// The text of the member `key` of the object that `object` spells, which Json::parse has accepted: the last
// one of that name, as the parsed value holds. nullopt when the object has no such member, or when one of
// its keys has an escape (it might spell `key` another way).
std::optional<std::string_view> member_text(std::string_view object, std::string_view key);

}

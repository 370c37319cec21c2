#include <chrono>
#include <memory>
#include <string>

#include <unicode/timezone.h>

#include "ops/operation.h"
#include "ops/time/clock.h"

namespace larkspan::ops {

namespace timeutil {

double now_ms()
{
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string utf8(const icu::UnicodeString& s)
{
    std::string out;
    s.toUTF8String(out);
    return out;
}

}

namespace {

std::string system_zone_name()
{
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    return timeutil::utf8(zone->getID(id));
}

}

Result<Json> clock_now(const Args&)
{
    JsonObject out;
    out.append("now", Json(timeutil::now_ms()));
    out.append("timezone", Json(system_zone_name()));
    return Json(std::move(out));
}

}

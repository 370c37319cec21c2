#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "ops/operation.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

struct NamedColor {
    std::string_view name;
    uint32_t rgb;
};

// The CSS named colours.
constexpr NamedColor named_colors[] = {
    { "aliceblue", 0xf0f8ff }, { "antiquewhite", 0xfaebd7 }, { "aqua", 0x00ffff }, { "aquamarine", 0x7fffd4 },
    { "azure", 0xf0ffff }, { "beige", 0xf5f5dc }, { "bisque", 0xffe4c4 }, { "black", 0x000000 },
    { "blanchedalmond", 0xffebcd }, { "blue", 0x0000ff }, { "blueviolet", 0x8a2be2 }, { "brown", 0xa52a2a },
    { "burlywood", 0xdeb887 }, { "cadetblue", 0x5f9ea0 }, { "chartreuse", 0x7fff00 }, { "chocolate", 0xd2691e },
    { "coral", 0xff7f50 }, { "cornflowerblue", 0x6495ed }, { "cornsilk", 0xfff8dc }, { "crimson", 0xdc143c },
    { "cyan", 0x00ffff }, { "darkblue", 0x00008b }, { "darkcyan", 0x008b8b }, { "darkgoldenrod", 0xb8860b },
    { "darkgray", 0xa9a9a9 }, { "darkgreen", 0x006400 }, { "darkgrey", 0xa9a9a9 }, { "darkkhaki", 0xbdb76b },
    { "darkmagenta", 0x8b008b }, { "darkolivegreen", 0x556b2f }, { "darkorange", 0xff8c00 }, { "darkorchid", 0x9932cc },
    { "darkred", 0x8b0000 }, { "darksalmon", 0xe9967a }, { "darkseagreen", 0x8fbc8f }, { "darkslateblue", 0x483d8b },
    { "darkslategray", 0x2f4f4f }, { "darkslategrey", 0x2f4f4f }, { "darkturquoise", 0x00ced1 }, { "darkviolet", 0x9400d3 },
    { "deeppink", 0xff1493 }, { "deepskyblue", 0x00bfff }, { "dimgray", 0x696969 }, { "dimgrey", 0x696969 },
    { "dodgerblue", 0x1e90ff }, { "firebrick", 0xb22222 }, { "floralwhite", 0xfffaf0 }, { "forestgreen", 0x228b22 },
    { "fuchsia", 0xff00ff }, { "gainsboro", 0xdcdcdc }, { "ghostwhite", 0xf8f8ff }, { "gold", 0xffd700 },
    { "goldenrod", 0xdaa520 }, { "gray", 0x808080 }, { "green", 0x008000 }, { "greenyellow", 0xadff2f },
    { "grey", 0x808080 }, { "honeydew", 0xf0fff0 }, { "hotpink", 0xff69b4 }, { "indianred", 0xcd5c5c },
    { "indigo", 0x4b0082 }, { "ivory", 0xfffff0 }, { "khaki", 0xf0e68c }, { "lavender", 0xe6e6fa },
    { "lavenderblush", 0xfff0f5 }, { "lawngreen", 0x7cfc00 }, { "lemonchiffon", 0xfffacd }, { "lightblue", 0xadd8e6 },
    { "lightcoral", 0xf08080 }, { "lightcyan", 0xe0ffff }, { "lightgoldenrodyellow", 0xfafad2 }, { "lightgray", 0xd3d3d3 },
    { "lightgreen", 0x90ee90 }, { "lightgrey", 0xd3d3d3 }, { "lightpink", 0xffb6c1 }, { "lightsalmon", 0xffa07a },
    { "lightseagreen", 0x20b2aa }, { "lightskyblue", 0x87cefa }, { "lightslategray", 0x778899 }, { "lightslategrey", 0x778899 },
    { "lightsteelblue", 0xb0c4de }, { "lightyellow", 0xffffe0 }, { "lime", 0x00ff00 }, { "limegreen", 0x32cd32 },
    { "linen", 0xfaf0e6 }, { "magenta", 0xff00ff }, { "maroon", 0x800000 }, { "mediumaquamarine", 0x66cdaa },
    { "mediumblue", 0x0000cd }, { "mediumorchid", 0xba55d3 }, { "mediumpurple", 0x9370db }, { "mediumseagreen", 0x3cb371 },
    { "mediumslateblue", 0x7b68ee }, { "mediumspringgreen", 0x00fa9a }, { "mediumturquoise", 0x48d1cc },
    { "mediumvioletred", 0xc71585 }, { "midnightblue", 0x191970 }, { "mintcream", 0xf5fffa }, { "mistyrose", 0xffe4e1 },
    { "moccasin", 0xffe4b5 }, { "navajowhite", 0xffdead }, { "navy", 0x000080 }, { "oldlace", 0xfdf5e6 },
    { "olive", 0x808000 }, { "olivedrab", 0x6b8e23 }, { "orange", 0xffa500 }, { "orangered", 0xff4500 },
    { "orchid", 0xda70d6 }, { "palegoldenrod", 0xeee8aa }, { "palegreen", 0x98fb98 }, { "paleturquoise", 0xafeeee },
    { "palevioletred", 0xdb7093 }, { "papayawhip", 0xffefd5 }, { "peachpuff", 0xffdab9 }, { "peru", 0xcd853f },
    { "pink", 0xffc0cb }, { "plum", 0xdda0dd }, { "powderblue", 0xb0e0e6 }, { "purple", 0x800080 },
    { "rebeccapurple", 0x663399 }, { "red", 0xff0000 }, { "rosybrown", 0xbc8f8f }, { "royalblue", 0x4169e1 },
    { "saddlebrown", 0x8b4513 }, { "salmon", 0xfa8072 }, { "sandybrown", 0xf4a460 }, { "seagreen", 0x2e8b57 },
    { "seashell", 0xfff5ee }, { "sienna", 0xa0522d }, { "silver", 0xc0c0c0 }, { "skyblue", 0x87ceeb },
    { "slateblue", 0x6a5acd }, { "slategray", 0x708090 }, { "slategrey", 0x708090 }, { "snow", 0xfffafa },
    { "springgreen", 0x00ff7f }, { "steelblue", 0x4682b4 }, { "tan", 0xd2b48c }, { "teal", 0x008080 },
    { "thistle", 0xd8bfd8 }, { "tomato", 0xff6347 }, { "turquoise", 0x40e0d0 }, { "violet", 0xee82ee },
    { "wheat", 0xf5deb3 }, { "white", 0xffffff }, { "whitesmoke", 0xf5f5f5 }, { "yellow", 0xffff00 },
    { "yellowgreen", 0x9acd32 },
};
static_assert(std::size(named_colors) == 148);

struct Color {
    double r = 0, g = 0, b = 0, a = 1;
};

// A little slack so that values such as 127.49999999999999 from exact halves still round up.
double round_half_up(double x) { return std::floor(x + 0.5 + 1e-9); }
double round_to(double x, int decimals)
{
    double scale = std::pow(10.0, decimals);
    return round_half_up(x * scale) / scale;
}

// CSS white space is the HTML set.
constexpr auto is_space = ascii::is_html_space;

std::string_view trim(std::string_view s) { return ascii::trim(s, is_space); }

// Digits are read after the text is lowered, so either case is the same here.
constexpr int hex_digit(char c) { return ascii::hex_value(static_cast<uint32_t>(c)); }

// A CSS number followed by `unit` (possibly empty); nothing else may follow.
std::optional<double> number(std::string_view s, std::string_view unit = {})
{
    if (!s.ends_with(unit)) return std::nullopt;
    s.remove_suffix(unit.size());
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < n && s[i] == 'e') {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == exp) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    double value = std::strtod(std::string(s).c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> alpha_value(std::string_view s)
{
    std::optional<double> a = s.ends_with('%') ? number(s, "%").transform([](double p) { return p / 100; }) : number(s);
    if (!a) return std::nullopt;
    return std::clamp(*a, 0.0, 1.0);
}

// The arguments of a functional notation: "a, b, c[, d]" or "a b c[ / d]".
std::optional<std::vector<std::string_view>> function_arguments(std::string_view body, bool& has_alpha)
{
    std::vector<std::string_view> parts;
    if (body.find(',') != std::string_view::npos) {
        size_t from = 0;
        for (size_t i = 0; i <= body.size(); ++i) {
            if (i == body.size() || body[i] == ',') {
                auto part = trim(body.substr(from, i - from));
                if (part.empty()) return std::nullopt;
                for (char c : part)
                    if (is_space(c) || c == '/') return std::nullopt;
                parts.push_back(part);
                from = i + 1;
            }
        }
        if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
        has_alpha = parts.size() == 4;
        return parts;
    }
    size_t slash = body.find('/');
    std::string_view channels = body.substr(0, slash);
    for (size_t i = 0; i < channels.size();) {
        while (i < channels.size() && is_space(channels[i])) ++i;
        size_t from = i;
        while (i < channels.size() && !is_space(channels[i])) ++i;
        if (i > from) parts.push_back(channels.substr(from, i - from));
    }
    if (parts.size() != 3) return std::nullopt;
    has_alpha = slash != std::string_view::npos;
    if (has_alpha) {
        auto alpha = trim(body.substr(slash + 1));
        if (alpha.empty() || alpha.find_first_of(" \t\n\r\f/") != std::string_view::npos) return std::nullopt;
        parts.push_back(alpha);
    }
    return parts;
}

double hue_to_channel(double p, double q, double t)
{
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

std::optional<Color> parse_color(std::string_view input)
{
    std::string lowered(trim(input));
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view s = lowered;
    Color color;
    if (s.starts_with('#')) {
        auto digits = s.substr(1);
        if (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
        for (char c : digits)
            if (hex_digit(c) < 0) return std::nullopt;
        auto at = [&](size_t i) { return hex_digit(digits[i]); };
        if (digits.size() <= 4) {
            color.r = at(0) * 17, color.g = at(1) * 17, color.b = at(2) * 17;
            if (digits.size() == 4) color.a = round_to(at(3) * 17 / 255.0, 2);
        } else {
            color.r = at(0) * 16 + at(1), color.g = at(2) * 16 + at(3), color.b = at(4) * 16 + at(5);
            if (digits.size() == 8) color.a = round_to((at(6) * 16 + at(7)) / 255.0, 2);
        }
        return color;
    }
    auto function = [&](std::string_view name) -> std::optional<std::string_view> {
        if (!s.starts_with(name) || !s.ends_with(')')) return std::nullopt;
        return s.substr(name.size(), s.size() - name.size() - 1);
    };
    std::optional<std::string_view> body;
    if ((body = function("rgba(")) || (body = function("rgb("))) {
        bool has_alpha = false;
        auto parts = function_arguments(*body, has_alpha);
        if (!parts) return std::nullopt;
        bool percent = (*parts)[0].ends_with('%');
        double channels[3];
        for (int i = 0; i < 3; ++i) {
            auto part = (*parts)[static_cast<size_t>(i)];
            if (part.ends_with('%') != percent) return std::nullopt;
            auto value = percent ? number(part, "%").transform([](double p) { return p * 255 / 100; }) : number(part);
            if (!value) return std::nullopt;
            channels[i] = std::clamp(*value, 0.0, 255.0);
        }
        color.r = channels[0], color.g = channels[1], color.b = channels[2];
        if (has_alpha) {
            auto a = alpha_value((*parts)[3]);
            if (!a) return std::nullopt;
            color.a = *a;
        }
        return color;
    }
    if ((body = function("hsla(")) || (body = function("hsl("))) {
        bool has_alpha = false;
        auto parts = function_arguments(*body, has_alpha);
        if (!parts) return std::nullopt;
        auto hue_text = (*parts)[0];
        std::optional<double> hue;
        if ((hue = number(hue_text, "deg"))) { }
        else if ((hue = number(hue_text, "grad"))) *hue = *hue * 0.9;
        else if ((hue = number(hue_text, "rad"))) *hue = *hue * 180 / M_PI;
        else if ((hue = number(hue_text, "turn"))) *hue = *hue * 360;
        else hue = number(hue_text);
        auto saturation = number((*parts)[1], "%");
        auto lightness = number((*parts)[2], "%");
        if (!hue || !saturation || !lightness) return std::nullopt;
        double h = std::fmod(*hue, 360);
        if (h < 0) h += 360;
        double sat = std::clamp(*saturation, 0.0, 100.0) / 100, light = std::clamp(*lightness, 0.0, 100.0) / 100;
        if (sat == 0) {
            color.r = color.g = color.b = light * 255;
        } else {
            double q = light < 0.5 ? light * (1 + sat) : light + sat - light * sat;
            double p = 2 * light - q;
            double t = h / 360;
            color.r = hue_to_channel(p, q, t + 1.0 / 3) * 255;
            color.g = hue_to_channel(p, q, t) * 255;
            color.b = hue_to_channel(p, q, t - 1.0 / 3) * 255;
        }
        if (has_alpha) {
            auto a = alpha_value((*parts)[3]);
            if (!a) return std::nullopt;
            color.a = *a;
        }
        return color;
    }
    if (s == "transparent") return Color { 0, 0, 0, 0 };
    for (auto const& named : named_colors)
        if (named.name == s)
            return Color { static_cast<double>(named.rgb >> 16), static_cast<double>((named.rgb >> 8) & 0xFF),
                static_cast<double>(named.rgb & 0xFF), 1 };
    return std::nullopt;
}

std::string number_text(double n) { return json::number_to_string(n); }

std::string two_hex(int value)
{
    constexpr char digits[] = "0123456789abcdef";
    return { digits[(value >> 4) & 0xF], digits[value & 0xF] };
}

}

Result<Json> color_convert(const Args& args)
{
    auto color = parse_color(args.text());
    if (!color) return fail("Invalid CSS color");
    int r = static_cast<int>(round_half_up(color->r)), g = static_cast<int>(round_half_up(color->g)),
        b = static_cast<int>(round_half_up(color->b));
    double alpha = round_to(color->a, 3);
    bool translucent = alpha < 1;

    double rf = color->r / 255, gf = color->g / 255, bf = color->b / 255;
    double max = std::max({ rf, gf, bf }), min = std::min({ rf, gf, bf }), delta = max - min;
    double hue = 0;
    if (delta > 0) {
        if (max == rf) hue = 60 * std::fmod((gf - bf) / delta, 6);
        else if (max == gf) hue = 60 * ((bf - rf) / delta + 2);
        else hue = 60 * ((rf - gf) / delta + 4);
        if (hue < 0) hue += 360;
    }
    double lightness = (max + min) / 2;
    double hsl_saturation = delta == 0 ? 0 : delta / (1 - std::fabs(2 * lightness - 1));
    double hsv_saturation = max == 0 ? 0 : delta / max;
    int h = static_cast<int>(round_half_up(hue)) % 360;
    int hsl_s = static_cast<int>(round_half_up(hsl_saturation * 100)), hsl_l = static_cast<int>(round_half_up(lightness * 100));

    std::string hex = "#" + two_hex(r) + two_hex(g) + two_hex(b);
    if (translucent) hex += two_hex(static_cast<int>(round_half_up(alpha * 255)));
    std::string channels = std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b);
    std::string rgb = translucent ? "rgba(" + channels + ", " + number_text(alpha) + ")" : "rgb(" + channels + ")";
    std::string hsl_body = std::to_string(h) + ", " + std::to_string(hsl_s) + "%, " + std::to_string(hsl_l) + "%";
    std::string hsl = translucent ? "hsla(" + hsl_body + ", " + number_text(alpha) + ")" : "hsl(" + hsl_body + ")";
    double brightness = (299.0 * r + 587.0 * g + 114.0 * b) / 1000 / 255;

    JsonObject result;
    result.append("hex", Json(hex));
    result.append("rgb", Json(rgb));
    result.append("hsl", Json(hsl));
    result.append("hsv", Json(JsonObject {
        { "h", Json(h) },
        { "s", Json(static_cast<int>(round_half_up(hsv_saturation * 100))) },
        { "v", Json(static_cast<int>(round_half_up(max * 100))) },
        { "a", Json(alpha) },
    }));
    result.append("alpha", Json(alpha));
    result.append("luminance", Json(round_to(brightness, 2)));
    result.append("dark", Json(brightness < 0.5));
    return Json(std::move(result));
}

}

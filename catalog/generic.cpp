// The generic list: 31 one-operation tools, then four tools with layouts of their own.

#include <string>

#include "catalog/builders.h"
#include "catalog/catalog.h"
#include "catalog/scripts.h"

namespace larkspan::catalog {

namespace {

Json state_test(JsonObject state, Json expected) { return output_test(std::move(state), std::move(expected)); }

const std::vector<std::string> delimiters { ",", ";", "\t", "|" };

void add_code_formatters(JsonArray& list)
{
    struct Formatter {
        std::string_view name, short_name, long_name, sample;
    };
    constexpr Formatter formatters[] = {
        { "html-format", "HTML", "HTML", "<main><h1>Hello</h1><p class=\"intro\">Larkspan</p></main>" },
        { "css-format", "CSS", "CSS", "body{color:#333;background:white} .card{padding:16px;margin:0 auto}" },
        { "js-format", "JS", "JavaScript", "function hello(name){const greeting=\"Hello \"+name;return greeting;}" },
        { "erb-format", "ERB", "ERB", "<ul><% users.each do |user| %><li><%= user.name %></li><% end %></ul>" },
        { "less-format", "LESS", "LESS", "@color: #336699; .card { color: @color; &:hover { color: lighten(@color, 10%); } }" },
        { "scss-format", "SCSS", "SCSS", "$color: #336699; .card { color: $color; &:hover { color: lighten($color, 10%); } }" },
        { "xml-format", "XML", "XML", "<root><item id=\"1\">Larkspan</item><item id=\"2\"/></root>" },
    };
    for (auto const& f : formatters) {
        std::string language(f.short_name);
        for (auto& c : language)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        JsonArray tests;
        if (f.name == "css-format")
            tests.push_back(state_test({ { "input", f.sample }, { "mode", "Minify" } }, "body{color:#333;background:#fff}.card{padding:16px;margin:0 auto}"));
        auto const en = std::string(f.short_name) + " Beautify/Minify";
        auto const zh = std::string(f.long_name) + " 格式化/压缩";
        list.push_back(op_tool({
            .name = f.name,
            .en = en,
            .zh = zh,
            .icon = "≡",
            .operation = "code.format",
            .sample = f.sample,
            .extra_state = { { "language", language }, { "mode", "Beautify" }, { "indent", "2" } },
            .controls = { labeled_select("mode", { "Beautify", "Minify" }, { "格式化", "压缩" }), make_select("indent", { "2", "4", "Tab" }) },
            .tests = std::move(tests),
        }));
    }
}

void add_php_family(JsonArray& list)
{
    list.push_back(op_tool({
        .name = "php-json",
        .en = "PHP to JSON",
        .zh = "PHP 转 JSON",
        .icon = "ⓟ",
        .operation = "php.parse",
        .sample = "['name' => 'Larkspan', 'local' => true, 'tools' => [1, 2, 3]]",
        .tests = { state_test({ { "input", "array('a' => 1, 'b' => [true, null])" } }, "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}") },
    }));
    list.push_back(op_tool({
        .name = "json-php",
        .en = "JSON to PHP",
        .zh = "JSON 转 PHP",
        .icon = "ⓟ",
        .operation = "php.stringify",
        .sample = "{\"name\":\"Larkspan\",\"local\":true,\"tools\":[1,2,3]}",
    }));
    list.push_back(op_tool({
        .name = "php-serialize",
        .en = "PHP Serializer",
        .zh = "PHP 序列化",
        .icon = "ⓟ",
        .operation = "php.serialize",
        .sample = "['name' => '中文', 'local' => true]",
        .extra_state = { { "format", "PHP" } },
        .controls = { make_select("format", { "PHP", "JSON" }) },
        .tests = { state_test({ { "input", "['中' => '文']" } }, "a:1:{s:3:\"中\";s:3:\"文\";}") },
    }));
    list.push_back(op_tool({
        .name = "php-unserialize",
        .en = "PHP Unserializer",
        .zh = "PHP 反序列化",
        .icon = "ⓟ",
        .operation = "php.unserialize",
        .sample = "a:2:{s:4:\"name\";s:6:\"中文\";s:5:\"local\";b:1;}",
        .tests = { state_test({ { "input", "s:6:\"中文\";" } }, "\"中文\"") },
    }));
}

void add_hex_pair(JsonArray& list)
{
    JsonObject const extra { { "encoding", "UTF-8" }, { "separator", " " }, { "uppercase", false } };
    auto encoding = [] { return make_select("encoding", { "UTF-8", "ASCII", "Latin-1" }); };
    list.push_back(op_tool({
        .name = "hex-ascii",
        .en = "Hex to ASCII",
        .zh = "十六进制转 ASCII",
        .icon = "0x",
        .operation = "hex.decode",
        .sample = "48 65 6c 6c 6f 20 e4 b8 96 e7 95 8c",
        .extra_state = extra,
        .controls = { encoding() },
        .tests = { state_test({ { "input", "48 65 6c 6c 6f 20 e4 b8 96 e7 95 8c" } }, "Hello 世界") },
    }));
    list.push_back(op_tool({
        .name = "ascii-hex",
        .en = "ASCII to Hex",
        .zh = "ASCII 转十六进制",
        .icon = "0x",
        .operation = "hex.encode",
        .sample = "Hello 世界",
        .extra_state = extra,
        .controls = { encoding(), make_select("separator", { " ", "", ":" }), make_checkbox("uppercase", "Uppercase", "大写") },
        .tests = { state_test({ { "input", "Hello 世界" } }, "48 65 6c 6c 6f 20 e4 b8 96 e7 95 8c") },
    }));
}

Json html_preview_tool()
{
    return official_tool({
        .name = "html-preview",
        .en = "HTML Preview",
        .zh = "HTML 预览",
        .icon = "<>",
        .initial_state = { { "input", "" }, { "output", "" } },
        .ui = make_split(
            {
                make_group({ with_wrap(input_toolbar()), make_editor("input") }),
                make_group({
                    make_text("Local preview · scripts and network disabled", "本地预览 · 禁用脚本和网络"),
                    make_node("html", { { "bind", "output" }, { "label", bilingual("HTML preview", "HTML 预览") } }),
                }),
            },
            "horizontal", 50),
        .script = std::string(script_source("html-preview.js")),
        .sample = { { "input", "<style>body { font-family: system-ui; padding: 24px; } h1 { color: #4f46e5; }</style><h1>Hello Larkspan</h1><p>Local HTML preview</p>" } },
        .tests = { state_test({ { "input", "<h1>Hello</h1>" } }, "<h1>Hello</h1>") },
    });
}

// The generator pair has no input editor: a toolbar of settings above the output.
Json generator_layout(JsonArray fields)
{
    JsonArray toolbar {
        make_button("Generate", "生成", "generate"),
        make_button("Sample", "示例", "host.sample"),
        make_button("Clear", "清空", "host.clear"),
    };
    for (auto& field : fields)
        toolbar.push_back(std::move(field));
    return make_group({ make_toolbar(std::move(toolbar)), with_wrap(output_toolbar()), make_editor("output", Editor::Output) });
}

Json lorem_ipsum_tool()
{
    return official_tool({
        .name = "lorem-ipsum",
        .en = "Lorem Ipsum Generator",
        .zh = "占位文本生成器",
        .icon = "¶",
        .initial_state = { { "output", "" }, { "count", "3" }, { "unit", "Paragraphs" } },
        .ui = generator_layout({
            labeled_input("count", "Count (1–1000)", "数量（1–1000）", "number"),
            labeled_select("unit", { "Words", "Sentences", "Paragraphs" }, { "单词", "句子", "段落" }),
        }),
        .script = std::string(script_source("lorem-ipsum.js")),
        .sample = { { "count", "3" }, { "unit", "Paragraphs" } },
    });
}

Json random_string_tool()
{
    return official_tool({
        .name = "random-string",
        .en = "Random String Generator",
        .zh = "随机字符串生成器",
        .icon = "✳",
        .initial_state = { { "output", "" }, { "length", "32" }, { "count", "1" }, { "alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789" } },
        .ui = generator_layout({
            labeled_input("length", "Length (1–4096)", "长度（1–4096）", "number"),
            labeled_input("count", "Count (1–1000)", "数量（1–1000）", "number"),
            labeled_input("alphabet", "Alphabet", "字符集"),
        }),
        .script = std::string(script_source("random-string.js")),
        .sample = { { "length", "32" }, { "count", "3" } },
    });
}

Json qr_code_tool()
{
    return official_tool({
        .name = "qr-code",
        .en = "QR Code Reader/Generator",
        .zh = "二维码识别/生成",
        .icon = "▦",
        .initial_state = { { "input", "" }, { "output", "" }, { "image", "" }, { "source", "" }, { "level", "M" } },
        .ui = make_split(
            {
                make_group({
                    input_toolbar({ make_select("level", { "L", "M", "Q", "H" }) }),
                    make_editor("input"),
                    make_toolbar({
                        make_button("Read PNG/JPEG…", "识别 PNG/JPEG…", "host.image.source"),
                        make_button("Read clipboard image", "识别剪贴板图片", "host.pasteImage.source"),
                    }),
                    with_wrap(output_toolbar()),
                    make_editor("output", Editor::Output),
                }),
                make_group({
                    make_toolbar({ make_text("QR code", "二维码"), make_button("Save PNG", "保存 PNG", "host.saveImage.image") }),
                    make_node("image", { { "bind", "image" }, { "props", JsonObject { { "output", true } } } }),
                }),
            },
            "horizontal", 50),
        .script = std::string(script_source("qr-code.js")),
        .sample = { { "input", "https://example.com/Larkspan" } },
    });
}

}

JsonArray generic_tools()
{
    JsonArray list;
    list.push_back(op_tool({
        .name = "url-parser",
        .en = "URL Parser",
        .zh = "URL 解析器",
        .icon = "↗",
        .operation = "url.parse",
        .sample = "https://user:pass@example.com:8080/path?q=hello&q=world#section",
        .tests = { state_test({ { "input", "https://example.com/a?x=1&x=2#b" } },
            JsonObject {
                { "protocol", "https:" },
                { "hostname", "example.com" },
                { "pathname", "/a" },
                { "query", JsonObject { { "x", JsonArray { "1", "2" } } } },
                { "hash", "#b" },
            }) },
        .output = Output::Table,
    }));
    list.push_back(op_tool({
        .name = "html-entity",
        .en = "HTML Entity Encode/Decode",
        .zh = "HTML 实体编码/解码",
        .icon = "&",
        .operation = "html.entities",
        .sample = "<div title=\"世界\">Hello & goodbye</div>",
        .extra_state = { { "mode", "Encode" }, { "named", true } },
        .controls = { mode_select(), make_checkbox("named", "Named entities", "命名实体") },
        .tests = { state_test({ { "input", "&lt;中文&gt; &#x1F44B;" }, { "mode", "Decode" } }, "<中文> 👋") },
    }));
    list.push_back(op_tool({
        .name = "backslash",
        .en = "Backslash Escape/Unescape",
        .zh = "反斜杠转义/反转义",
        .icon = "\\",
        .operation = "string.escape",
        .sample = "Hello \"world\"\n中文 👋",
        .extra_state = { { "mode", "Encode" } },
        .controls = { mode_select() },
        .tests = {
            state_test({ { "input", "a\n\"b\"" }, { "mode", "Encode" } }, "a\\n\\\"b\\\""),
            state_test({ { "input", "\\u4e2d\\n" }, { "mode", "Decode" } }, "中\n"),
        },
    }));
    list.push_back(op_tool({
        .name = "json-yaml",
        .en = "JSON to YAML",
        .zh = "JSON 转 YAML",
        .icon = "Y",
        .operation = "yaml.stringify",
        .sample = "{\"name\":\"Larkspan\",\"tools\":[\"JSON\",\"URL\"],\"local\":true}",
        .tests = { state_test({ { "input", "{\"a\":1}" } }, "a: 1\n") },
    }));
    list.push_back(op_tool({
        .name = "number-base",
        .en = "Number Base Converter",
        .zh = "进制转换",
        .icon = "01",
        .operation = "number.base",
        .sample = "ff",
        .extra_state = { { "from", "16" }, { "to", "10" } },
        .controls = {
            labeled_input("from", "From base (2–36)", "源进制（2–36）", "number"),
            labeled_input("to", "To base (2–36)", "目标进制（2–36）", "number"),
        },
        .tests = {
            state_test({ { "input", "ffffffffffffffff" }, { "from", "16" }, { "to", "10" } }, "18446744073709551615"),
            state_test({ { "input", "-255" }, { "from", "10" }, { "to", "16" } }, "-ff"),
        },
    }));
    add_code_formatters(list);
    list.push_back(op_tool({
        .name = "sql",
        .en = "SQL Formatter",
        .zh = "SQL 格式化",
        .icon = "▤",
        .operation = "sql.format",
        .sample = "select id,name from users where active=true order by name;",
        .extra_state = { { "dialect", "sql" }, { "keywordCase", "upper" } },
        .controls = {
            make_select("dialect", { "sql", "postgresql", "mysql", "sqlite", "transactsql", "bigquery", "snowflake" }),
            labeled_select("keywordCase", { "upper", "lower", "preserve" }, { "关键字大写", "关键字小写", "保留大小写" }),
        },
        .tests = { state_test({ { "input", "select 1" } }, "SELECT\n  1") },
    }));
    list.push_back(op_tool({
        .name = "line-sort",
        .en = "Line Sort/Dedupe",
        .zh = "行排序/去重",
        .icon = "↕",
        .operation = "lines.sort",
        .sample = "banana\napple\nbanana\nCherry\n10\n2",
        .extra_state = { { "order", "Ascending" }, { "dedupe", true }, { "trim", false }, { "empty", false }, { "numeric", false }, { "ignoreCase", false } },
        .controls = {
            labeled_select("order", { "Ascending", "Descending", "Reverse", "Original" }, { "升序", "降序", "倒序", "原始顺序" }),
            make_checkbox("dedupe", "Dedupe", "去重"),
            make_checkbox("trim", "Trim", "去首尾空白"),
            make_checkbox("empty", "Remove empty", "去空行"),
            make_checkbox("numeric", "Natural sort", "自然排序"),
            make_checkbox("ignoreCase", "Ignore case", "忽略大小写"),
        },
        .tests = { state_test({ { "input", "b\na\nb" } }, "a\nb") },
    }));
    list.push_back(op_tool({
        .name = "json-csv",
        .en = "JSON to CSV",
        .zh = "JSON 转 CSV",
        .icon = "▤",
        .operation = "csv.encode",
        .sample = "[{\"name\":\"Alice\",\"city\":\"上海\"},{\"name\":\"Bob\",\"city\":\"New York\"}]",
        .extra_state = { { "delimiter", "," }, { "header", true }, { "quote", false } },
        .controls = {
            make_select("delimiter", delimiters),
            make_checkbox("header", "Header", "表头"),
            make_checkbox("quote", "Quote all", "全部加引号"),
        },
        .tests = { state_test({ { "input", "[{\"a\":\"x,y\",\"b\":\"中文\"}]" } }, "a,b\r\n\"x,y\",中文") },
    }));
    list.push_back(op_tool({
        .name = "csv-json",
        .en = "CSV to JSON",
        .zh = "CSV 转 JSON",
        .icon = "{}",
        .operation = "csv.decode",
        .sample = "name,city\r\nAlice,上海\r\nBob,\"New York\"",
        .extra_state = { { "delimiter", "," }, { "header", true }, { "dynamic", false } },
        .controls = {
            make_select("delimiter", delimiters),
            make_checkbox("header", "Header", "表头"),
            make_checkbox("dynamic", "Parse numbers/booleans", "转换数字/布尔值"),
        },
        .tests = { state_test({ { "input", "a,b\n\"x,y\",中文" } }, "[\n  {\n    \"a\": \"x,y\",\n    \"b\": \"中文\"\n  }\n]") },
    }));
    list.push_back(op_tool({
        .name = "html-jsx",
        .en = "HTML to JSX",
        .zh = "HTML 转 JSX",
        .icon = "<>",
        .operation = "html.jsx",
        .sample = "<label for=\"name\" class=\"field\"><input id=\"name\" disabled style=\"color: red; margin-top: 2px\"></label>",
        .tests = { state_test({ { "input", "<div class=\"a\">Hi<br></div>" } }, "<div className=\"a\">Hi<br /></div>") },
    }));
    list.push_back(op_tool({
        .name = "string-case",
        .en = "String Case Converter",
        .zh = "文本大小写转换",
        .icon = "Aa",
        .operation = "string.case",
        .sample = "helloWorld XMLParser example_text",
        .extra_state = { { "style", "camelCase" } },
        .controls = { make_select("style", { "camelCase", "PascalCase", "snake_case", "kebab-case", "CONSTANT_CASE", "lowercase", "UPPERCASE", "Title Case", "Sentence case" }) },
        .tests = { state_test({ { "input", "XMLHttpRequest hello_world" }, { "style", "snake_case" } }, "xml_http_request_hello_world") },
    }));
    list.push_back(op_tool({
        .name = "string-inspector",
        .en = "String Inspector",
        .zh = "字符串检查器",
        .icon = "⌕",
        .operation = "string.inspect",
        .sample = "Hello 世界 👋\nLarkspan",
        .tests = { state_test({ { "input", "👋" } }, JsonObject { { "codePoints", 1 }, { "utf16Units", 2 }, { "utf8Bytes", 4 }, { "lines", 1 } }) },
        .output = Output::Table,
    }));
    list.push_back(op_tool({
        .name = "cron",
        .en = "Cron Job Parser",
        .zh = "Cron 表达式解析",
        .icon = "◷",
        .operation = "cron.parse",
        .sample = "*/15 9-17 * * 1-5",
        .extra_state = { { "zone", "Asia/Shanghai" }, { "start", "" }, { "count", "5" }, { "language", "en" } },
        .controls = {
            labeled_input("zone", "IANA timezone", "IANA 时区"),
            labeled_input("start", "Start date (ISO, optional)", "起始时间（ISO，可选）"),
            make_select("count", { "5", "10", "20" }),
            make_select("language", { "en", "zh_CN" }),
        },
        .output = Output::Table,
    }));
    list.push_back(op_tool({
        .name = "color",
        .en = "Color Converter",
        .zh = "颜色转换",
        .icon = "◐",
        .operation = "color.convert",
        .sample = "hsla(210, 50%, 40%, 0.8)",
        .tests = { state_test({ { "input", "#ff0000" } }, JsonObject { { "hex", "#ff0000" }, { "rgb", "rgb(255, 0, 0)" }, { "hsl", "hsl(0, 100%, 50%)" } }) },
        .output = Output::Table,
    }));
    add_php_family(list);
    list.push_back(op_tool({
        .name = "svg-css",
        .en = "SVG to CSS",
        .zh = "SVG 转 CSS",
        .icon = "◇",
        .operation = "svg.css",
        .sample = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\"><circle cx=\"12\" cy=\"12\" r=\"10\" fill=\"#336699\"/></svg>",
        .tests = { state_test({ { "input", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>" } },
            "background-image: url(\"data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%2F%3E\");") },
    }));
    list.push_back(op_tool({
        .name = "curl-code",
        .en = "cURL to Code",
        .zh = "cURL 转代码",
        .icon = "$",
        .operation = "curl.code",
        .sample = "curl \"https://api.example.com/users\" -X POST -H \"Content-Type: application/json\" --data-raw '{\"name\":\"Larkspan\"}'",
        .extra_state = { { "language", "JavaScript Fetch" } },
        .controls = { make_select("language", { "JavaScript Fetch", "Python Requests", "PHP cURL" }) },
    }));
    list.push_back(op_tool({
        .name = "json-code",
        .en = "JSON to Code",
        .zh = "JSON 转代码",
        .icon = "</>",
        .operation = "json.code",
        .sample = "{\"id\":1,\"name\":\"Larkspan\",\"tags\":[\"local\",\"offline\"],\"profile\":{\"active\":true}}",
        .extra_state = { { "language", "TypeScript" }, { "root", "Root" } },
        .controls = { make_select("language", { "TypeScript", "Go", "Python", "JavaScript" }), labeled_input("root", "Root type name", "根类型名称") },
    }));
    list.push_back(op_tool({
        .name = "certificate",
        .en = "Certificate Decoder (X.509)",
        .zh = "X.509 证书解析",
        .icon = "♧",
        .operation = "certificate.decode",
        // Self-signed, version 1: CN=larkspan.example, O=Larkspan Sample, serial f5:13:c3:be:21:c3:8b:0b,
        // SHA-256 with RSA (2048 bits, exponent 65537), valid 2026-10-21 to 2036-10-18 14:59:05 UTC.
        .sample = "-----BEGIN CERTIFICATE-----\n"
                  "MIIC5jCCAc4CCQD1E8O+IcOLCzANBgkqhkiG9w0BAQsFADA1MRkwFwYDVQQDDBBs\n"
                  "YXJrc3Bhbi5leGFtcGxlMRgwFgYDVQQKDA9MYXJrc3BhbiBTYW1wbGUwHhcNMjYx\n"
                  "MDIxMTQ1OTA1WhcNMzYxMDE4MTQ1OTA1WjA1MRkwFwYDVQQDDBBsYXJrc3Bhbi5l\n"
                  "eGFtcGxlMRgwFgYDVQQKDA9MYXJrc3BhbiBTYW1wbGUwggEiMA0GCSqGSIb3DQEB\n"
                  "AQUAA4IBDwAwggEKAoIBAQDfuYWqNCzF4YRqnPZWc+W4uUloshp47yJSg3xPBVoz\n"
                  "qKDT12tpZjwjUuvW5DA1bBRZ+kjT8j49zxUa8m574L9M4qqax4V4uDO8RdYZT2A4\n"
                  "3Wwl+L+hlwa302f1bN2CyIjc+jDCZQ2QPZCiF8woBfGIfQR8Deuy3QGWUouWi0nc\n"
                  "ocCyiC51VyyVm59hDRQyYhBNY3ljOdPbI3VfGXFmNpu32EtaGfmfPEmyDEzsE2rB\n"
                  "Yt+hX34GM9dXXHIhdBWw3YPirLOvpYaKS8mWRrkBUTOttA2MbKR38zvZxH4TCQbA\n"
                  "2lF7YnKiB6dCrSAizF8BYGD9/YTnHGxOnJEPt8aUCie3AgMBAAEwDQYJKoZIhvcN\n"
                  "AQELBQADggEBACWLzyRSPc9IP7e+zlWVON/VYRXu4EMkqVYz2MUCJ3E4bDxrZ7IZ\n"
                  "Kb4t+bYrecm1kJliF4sN7T65mFTDY44DrWjqwKbm0nrPylkEHF0qJQwFoHVLDnM2\n"
                  "Z2zPldLwU6NiYpQiXrvYc2vSaby5KBRk63wUnHXrJiFZJPxyhy048t0f7s2imZjE\n"
                  "mfdG9N3aDtf1E5aucQyWHcGLxrTjls4dBBYNPgv2HFLxHhqxRc/alKNalOgteblq\n"
                  "eBgCvDDueD7f9HM+RpZs09YO88oLOSvPNgpOO2EEZkfAjUt8Ab+PQttUKDq9zAKw\n"
                  "2XCFOkW7XhK72U+0JuOJptTfsLdCJoAsqL4=\n"
                  "-----END CERTIFICATE-----\n",
        .output = Output::Table,
    }));
    add_hex_pair(list);
    list.push_back(html_preview_tool());
    list.push_back(lorem_ipsum_tool());
    list.push_back(random_string_tool());
    list.push_back(qr_code_tool());
    return list;
}

}

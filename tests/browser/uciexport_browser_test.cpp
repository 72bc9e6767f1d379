// SPDX-License-Identifier: MIT
// uciexport's declarations in a real browser: pages made of the built program's output,
// loaded by headless Chromium, whose own script compares every variable with the value's
// bytes (delivered as hex, which needs no escaping) and writes a verdict into the page. And
// the status page, its settings and tempquery's report, as Chromium shows it.
#include "controller.h"
#include "controller_device.h"
#include "files.h"
#include "hostile_values.h"
#include "run.h"

#include <uci.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Only bounds a hung browser; a loaded machine starts one in seconds.
constexpr auto browser_deadline = std::chrono::minutes(3);

// The text as one quoted word of a config file: single quotes keep every byte but the quote
// itself, which is closed, given escaped and reopened.
std::string config_word(std::string const& text)
{
    std::string word = "'";
    for (char const c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

std::string hex(std::string const& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (char const c : bytes) {
        auto const byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string attribute(std::string const& text)
{
    std::string escaped;
    for (char const c : text)
        escaped += c == '&' ? "&amp;" : c == '"' ? "&quot;" : c == '<' ? "&lt;" : std::string(1, c);
    return escaped;
}

// One variable of a page: its label in the verdicts, the path uciexport reads, the name it
// declares and the bytes the store holds.
struct Declared {
    std::string label;
    std::string path;
    std::string name;
    std::string bytes;
};

// Runs uciexport on the declarations' pairs and returns its output, checking that it ran
// cleanly.
std::string declarations(std::vector<Declared> const& block)
{
    std::vector<std::string> argv { UCIEXPORT_PATH };
    for (Declared const& d : block) {
        argv.push_back(d.path);
        argv.push_back(d.name);
    }
    e2e::Result const result
        = e2e::run_program(e2e::through_wrapper(argv), e2e::Clock::now() + e2e::run_deadline);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return result.out;
}

// The checks, run once the page has loaded. A block's script must have run to its end, and
// split at every line end an engine may know, even one from before ES2019, it must hold
// exactly one line per declaration plus the marker's.
constexpr char const* verdict_script = R"(<pre id="verdicts">not checked</pre>
<script>
function decoded(hex) {
    var bytes = new Uint8Array(hex.length / 2);
    for (var i = 0; i < bytes.length; ++i)
        bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
    return new TextDecoder("utf-8").decode(bytes);
}
window.addEventListener("load", function () {
    var lines = [];
    document.querySelectorAll("script[data-block]").forEach(function (script) {
        var block = script.dataset.block;
        var values = document.querySelectorAll("div[data-block='" + block + "']");
        var whole = finished[block] === true
            && script.text.split(/\r\n|[\n\r\u2028\u2029]/).length === values.length + 1;
        values.forEach(function (value) {
            var problems = [];
            if (!whole)
                problems.push("block " + block + " ended early or spans more lines");
            if (window[value.dataset.name] !== decoded(value.dataset.hex))
                problems.push(value.dataset.name + " differs");
            lines.push(value.dataset.label + ": " + (problems.length ? problems.join(", ") : "ok"));
        });
    });
    lines.push("injected: " + (injected.length ? injected.join(" ") : "none"));
    lines.push("scripts: " + document.scripts.length);
    lines.push("images: " + document.images.length);
    document.getElementById("verdicts").textContent = lines.join("\n");
});
</script>
)";

// A page of blocks, each block one script holding uciexport's output for its declarations;
// every payload that runs calls hit().
std::string page(std::vector<std::vector<Declared>> const& blocks)
{
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>uciexport"
                       "</title>\n<script>\nvar injected = [];\nfunction hit(what) { "
                       "injected.push(what); }\nvar finished = {};\n</script>\n</head><body>\n";
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        std::string const block = std::to_string(k);
        for (Declared const& d : blocks[k])
            html += "<div data-block=\"" + block + "\" data-label=\"" + attribute(d.label)
                + "\" data-name=\"" + d.name + "\" data-hex=\"" + hex(d.bytes) + "\"></div>\n";
        html += "<script data-block=\"" + block + "\">" + declarations(blocks[k]) + "finished["
            + block + "] = true;</script>\n";
    }
    return html + verdict_script + "</body></html>\n";
}

std::string chromium()
{
    char const* const path = std::getenv("CHROMIUM");
    return path != nullptr ? path : "/usr/bin/chromium";
}

// The page's document after it has loaded, as headless Chromium serialises it.
std::string loaded_document(fs::path const& page_path)
{
    test_files::TempDir const profile("uciexport-browser");
    e2e::Result const result = e2e::run_program(
        { chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + profile.path().string(), "--dump-dom",
            "file://" + page_path.string() },
        e2e::Clock::now() + browser_deadline);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The verdicts the page wrote, by label.
std::map<std::string, std::string> verdicts(std::string const& document)
{
    std::string const start = "<pre id=\"verdicts\">";
    std::size_t const begin = document.find(start);
    std::size_t const end = document.find("</pre>", begin);
    std::map<std::string, std::string> found;
    if (begin == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "no verdicts in the page:\n" << document.substr(0, 2000);
        return found;
    }
    std::string const text = document.substr(begin + start.size(), end - begin - start.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const line_end = std::min(text.find('\n', at), text.size());
        std::string const line = text.substr(at, line_end - at);
        std::size_t const colon = line.find(": ");
        if (colon != std::string::npos)
            found[line.substr(0, colon)] = line.substr(colon + 2);
        at = line_end + 1;
    }
    if (found.empty())
        ADD_FAILURE() << "the page's checks never ran:\n" << document.substr(0, 2000);
    return found;
}

// Loads the page of the blocks and expects every variable intact, every script whole and
// nothing injected.
void expect_intact_in_browser(std::vector<std::vector<Declared>> const& blocks)
{
    test_files::TempDir const folder("uciexport-browser");
    fs::path const page_path = folder.path() / "page.html";
    ASSERT_TRUE(test_files::write_file(page_path, page(blocks))) << page_path;
    std::map<std::string, std::string> found = verdicts(loaded_document(page_path));
    if (found.empty())
        return; // reported with the document
    for (auto const& block : blocks)
        for (Declared const& d : block) {
            SCOPED_TRACE(d.label);
            EXPECT_EQ(found[d.label], "ok");
        }
    EXPECT_EQ(found["injected"], "none");
    EXPECT_EQ(found["scripts"], std::to_string(blocks.size() + 2));
    EXPECT_EQ(found["images"], "0");
}

TEST(UciexportInBrowser, HostileValuesStayInTheirLiteral)
{
    std::string long_value;
    while (long_value.size() < 80 * 1024)
        long_value += "</script>\"\\\r\n\xe2\x80\xa8<!--'x";
    std::vector<std::string> items;
    for (int i = 0; i < 1500; ++i)
        items.push_back(i % 3 == 0 ? "</script><script>hit(\"item\")</script>"
                : i % 3 == 1       ? "\\\"" + std::to_string(i)
                                   : "item" + std::to_string(i));
    std::vector<test_data::HostileValue> cases
        = test_data::read_hostile_values(HOSTILE_VALUES_PATH);
    ASSERT_FALSE(cases.empty()) << HOSTILE_VALUES_PATH;
    cases.push_back({ "80 KB", long_value });
    std::string config;
    std::vector<std::vector<Declared>> blocks;
    auto const add_section = [&](std::string const& name, std::string const& value_lines) {
        std::string const k = std::to_string(blocks.size());
        std::string const section = "browser_hostile.c" + k;
        config += "config case 'c" + k + "'\n\toption before 'before " + k + "'\n" + value_lines
            + "\toption after 'after " + k + "'\n";
        blocks.push_back({});
        blocks.back().push_back(
            { name + " (before)", section + ".before", "before_" + k, "before " + k });
        blocks.back().push_back({ name, section + ".value", "value_" + k, "" });
        blocks.back().push_back(
            { name + " (after)", section + ".after", "after_" + k, "after " + k });
    };
    for (test_data::HostileValue const& c : cases) {
        add_section(c.name, "\toption value " + config_word(c.value) + "\n");
        blocks.back()[1].bytes = c.value;
    }
    std::string list_lines;
    std::string joined;
    for (std::string const& item : items) {
        list_lines += "\tlist value " + config_word(item) + "\n";
        joined += (joined.empty() ? "" : " ") + item;
    }
    add_section("1500-item list", list_lines);
    blocks.back()[1].bytes = joined;

    // In the store's config dir, left as it was found at the end.
    test_files::ScopedFile const package(fs::path(UCIEXPORT_CONFDIR) / "browser_hostile", config);
    ASSERT_TRUE(package.written()) << package.path();
    expect_intact_in_browser(blocks);
}

// Every option of every real configuration file, as the store holds it.
TEST(UciexportInBrowser, RealConfigurationValuesRoundTrip)
{
    uci_context* const context = uci_alloc_context();
    ASSERT_NE(context, nullptr);
    std::vector<std::vector<Declared>> blocks;
    std::vector<fs::path> packages;
    for (auto const& entry : fs::directory_iterator(FIXTURES_DIR))
        if (entry.path().extension() != ".md")
            packages.push_back(entry.path());
    std::sort(packages.begin(), packages.end());
    for (fs::path const& file : packages) {
        std::string package = file.filename().string();
        SCOPED_TRACE(package);
        std::string path = package;
        uci_ptr ptr {};
        ASSERT_EQ(uci_lookup_ptr(context, &ptr, path.data(), true), UCI_OK);
        ASSERT_NE(ptr.p, nullptr);
        blocks.push_back({});
        uci_element* s = nullptr;
        uci_foreach_element(&ptr.p->sections, s)
        {
            auto* const section = reinterpret_cast<uci_section*>(s);
            uci_element* o = nullptr;
            uci_foreach_element(&section->options, o)
            {
                auto* const option = reinterpret_cast<uci_option*>(o);
                std::string bytes;
                if (option->type == UCI_TYPE_STRING)
                    bytes = option->v.string;
                else {
                    uci_element* item = nullptr;
                    bool first = true;
                    uci_foreach_element(&option->v.list, item)
                    {
                        bytes += (first ? "" : " ") + std::string(item->name);
                        first = false;
                    }
                }
                std::string const label = package + "." + s->name + "." + o->name;
                blocks.back().push_back(
                    { label, label, "v" + std::to_string(blocks.size()) + "_" + o->name, bytes });
            }
        }
        // Names repeat across sections; a block's later declaration would hide an earlier one.
        for (std::size_t i = 0; i < blocks.back().size(); ++i)
            blocks.back()[i].name += "_" + std::to_string(i);
    }
    uci_free_context(context);
    ASSERT_FALSE(blocks.empty());
    expect_intact_in_browser(blocks);
}

// The page's text as Chromium serialises it: the three characters that would be markup
// escaped, and the one byte the markup scenario sends that is not UTF-8 replaced.
std::string serialised_text(std::string const& text)
{
    std::string serialised;
    for (char const c : text)
        serialised += c == '&' ? "&amp;"
            : c == '<'         ? "&lt;"
            : c == '>'         ? "&gt;"
            : c == '\xff'      ? "\xef\xbf\xbd"
                               : std::string(1, c);
    return serialised;
}

std::size_t occurrences(std::string const& text, std::string const& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The status page CGI on the example configuration, tempquery's test build asking the
// simulated controller: header, then a page showing each value and the report as text, and
// a report that ends in ERROR marked incomplete.
TEST(StatusPage, ShowsTheSettingsAndTheReportAsText)
{
    std::string const ports = "Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\n";
    struct Case {
        char const* scenario;
        std::string report;
        bool complete;
    };
    Case const cases[] = {
        { "numbered", ports + "Readings 1\nT1 T2 T3\n-- -- --\n1.01 1.02 1.03\n", true },
        { "markup",
            "Port 1: up <b>bold</b> & &amp; &lt;b&gt;\n"
            "Port 2: up </pre></section><script>document.title = \"injected\"</script>\n"
            "Port 3: up <img src=x onerror=\"document.title = 'injected'\">\n"
            "Port 4: up <!-- \" ' -->\nReadings <i>1</i>\n"
            "T1 T2 T3 <style>body { display: none }</style>\n-- -- -- \xff\n23.50 24.00 24.50\n",
            true },
        { "marker-missing", "Port 1: up\nPort 2: up\nPort 4: up\na\nb\nc\nd\n\nERROR\n", false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.scenario);
        e2e::Controller controller(SIM_CONTROLLER_PATH, controller_device, c.scenario);
        ASSERT_TRUE(controller.ready());
        setenv("UCIEXPORT", UCIEXPORT_DEMO_PATH, 1);
        setenv("TEMPQUERY", TEMPQUERY_SIM_PATH, 1);
        e2e::Result const result = e2e::run_program(
            { "/bin/sh", STATUS_CGI_PATH }, e2e::Clock::now() + e2e::run_deadline);
        unsetenv("UCIEXPORT");
        unsetenv("TEMPQUERY");
        EXPECT_EQ(controller.record(), "received \"\\rtemp\\r\" echo off 9600\n");
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        std::string const header = "Content-Type: text/html; charset=utf-8\r\n\r\n";
        ASSERT_EQ(result.out.substr(0, header.size()), header);

        test_files::TempDir const folder("uciexport-browser");
        fs::path const page_path = folder.path() / "status.html";
        ASSERT_TRUE(test_files::write_file(page_path, result.out.substr(header.size())))
            << page_path;
        std::string const document = loaded_document(page_path);
        std::string const section = c.complete
            ? "<section id=\"temperature\" class=\"complete\">\n<h2>Temperature report</h2>"
            : "<section id=\"temperature\" class=\"incomplete\">\n"
              "<h2>Temperature report (incomplete)</h2>";
        for (std::string const& shown : {
                 std::string("<span id=\"hostname\">garden-gate</span>"),
                 std::string("<td id=\"description\">Gate controller \"north\" \\ shed</td>"),
                 std::string("<td id=\"timezone\">CET-1CEST,M3.5.0,M10.5.0/3</td>"),
                 std::string("<td id=\"ntp_servers\">0.pool.ntp.org 1.pool.ntp.org</td>"),
                 std::string("<td id=\"guest_ssid\">Guests \"welcome\" &lt;/script&gt;</td>"),
                 std::string("<td id=\"channel\">6</td>"),
                 section,
                 // The whole report, one text in its element: none of it made an element.
                 "<pre id=\"report\">" + serialised_text(c.report) + "</pre>\n</section>",
             }) {
            EXPECT_NE(document.find(shown), std::string::npos) << shown << "\nin:\n" << document;
        }
        // Only the page's own: no script, style or image of the report's, nor its title.
        EXPECT_EQ(occurrences(document, "<script"), 1U);
        EXPECT_EQ(occurrences(document, "<style"), 1U);
        EXPECT_EQ(occurrences(document, "<img"), 0U);
        EXPECT_NE(document.find("<title>Board status</title>"), std::string::npos);
    }
}

} // namespace

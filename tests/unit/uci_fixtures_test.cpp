// SPDX-License-Identifier: MIT
// Real configuration files through our store: each loads, holds what a plain reading of the
// file expects, and every option resolves by section name and by "@type[N]" alike.
#include "uci_test_support.h"

#include <uci.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each name serves twice: read_expected opens the file of that name under FIXTURES_DIR, and the
// lookups use it as the package part of their paths.
char const* const packages[] = { "acme", "adblock-fast", "collectd", "ddns", "dhcp", "dockerd",
    "dropbear", "firewall", "mwan3", "network", "nodogsplash", "openvpn", "pbr", "rpcd",
    "shairport-sync", "system", "tinyproxy", "uanytun", "uhttpd", "unbound", "wireless" };

struct Option {
    std::string name;
    std::string value; // a list as "[a,b]"
};

struct Section {
    std::string type;
    std::string name;
    std::vector<Option> options;
};

// The words of a line as these files write them: plain, '...' or "..." with backslash escapes,
// a '#' outside quotes starting a comment. Their values never span lines.
std::vector<std::string> words_of(std::string const& line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        if (line[i] == '#')
            break;
        std::string word;
        // A word runs on over adjoining pieces until a blank or '#', so 'a'"b"c gives abc. For a#b
        // the word a is stored first, and the outer loop then stops at the '#'.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#') {
            char const quote = line[i];
            if (quote == '\'' || quote == '"') {
                std::size_t close = i + 1;
                for (; close < line.size() && line[close] != quote; ++close) {
                    // Stepping over the backslash here keeps an escaped quote from ending the
                    // piece: "a\"b" yields a"b.
                    if (quote == '"' && line[close] == '\\')
                        ++close;
                    word += line[close];
                }
                EXPECT_LT(close, line.size()) << "a quote spans lines: " << line;
                i = close + 1;
            } else {
                // This reader handles neither an escape nor a semicolon here, so a fixture that
                // used one is reported at this point instead of showing up only as an odd mismatch
                // later.
                EXPECT_NE(quote, '\\') << "an escape outside quotes: " << line;
                EXPECT_NE(quote, ';') << "several commands on a line: " << line;
                word += line[i++];
            }
        }
        words.push_back(word);
    }
    return words;
}

std::string anonymous_name(std::size_t count, std::string const& type)
{
    // For the type t the hash is 5381 * 33 + 116 = 177689, or 0x2b619, and its low 16 bits give
    // b619; as the first section it is then cfg01b619. The cast to unsigned char keeps bytes above
    // 0x7f from being added as negative numbers.
    std::uint32_t hash = 5381;
    for (char const c : type)
        hash = hash * 33 + static_cast<unsigned char>(c);
    char name[32];
    std::snprintf(name, sizeof name, "cfg%02zx%04x", count, (hash & 0x7fffffffu) & 0xffffu);
    return name;
}

std::vector<Section> read_expected(std::string const& package)
{
    std::ifstream file(std::string(FIXTURES_DIR) + "/" + package);
    EXPECT_TRUE(file.good()) << package;
    std::vector<Section> sections;
    std::vector<bool> is_list;
    // Points into sections, whose elements push_back may move, so it is set anew after each
    // push_back below.
    Section* current = nullptr;
    std::string line;
    while (std::getline(file, line)) {
        std::vector<std::string> const words = words_of(line);
        if (words.empty() || words[0] == "package")
            continue;
        if (words[0] == "config") {
            std::string const name = words.size() > 2 ? words[2] : "";
            current = nullptr;
            // A name seen before reopens its section, and the options that follow join the ones
            // already there.
            for (Section& s : sections)
                current = !name.empty() && s.name == name ? &s : current;
            if (current == nullptr) {
                // size() + 1 is the new section's place, named ones included: after four sections
                // an anonymous one gets cfg05 followed by the hash digits of its type.
                sections.push_back({ words[1],
                    name.empty() ? anonymous_name(sections.size() + 1, words[1]) : name, {} });
                current = &sections.back();
            }
            continue;
        }
        EXPECT_TRUE(words[0] == "option" || words[0] == "list") << line;
        EXPECT_NE(current, nullptr) << line;
        std::string const value = words.size() > 2 ? words[2] : "";
        Option* option = nullptr;
        for (Option& o : current->options)
            option = o.name == words[1] ? &o : option;
        if (words[0] == "option") {
            // An empty value neither creates the option nor clears an earlier value.
            if (value.empty())
                continue;
            if (option == nullptr)
                current->options.push_back({ words[1], value });
            else
                option->value = value;
        } else if (option == nullptr) {
            current->options.push_back({ words[1], "[" + value + "]" });
        } else {
            EXPECT_EQ(option->value.front(), '[') << "a string turned list: " << line;
            // Goes in before the closing bracket, so "[a]" and b give "[a,b]".
            option->value.insert(option->value.size() - 1, "," + value);
        }
    }
    return sections;
}

class UciFixtures : public ::testing::Test {
protected:
    void SetUp() override { ctx = uci_alloc_context(); }
    void TearDown() override { uci_free_context(ctx); }

    // The option's value, or nothing when the path resolves to no option.
    std::optional<std::string> value(std::string path)
    {
        // The lookup takes a writable char* and cuts the path up in place, so the path parameter
        // is a copy by value.
        uci_ptr ptr {};
        int const code = uci_lookup_ptr(ctx, &ptr, path.data(), true);
        EXPECT_EQ(code, UCI_OK) << path;
        // A missing section or option still returns UCI_OK, and the absent COMPLETE flag is what
        // tells. A path that ends at a section is complete yet has no option, hence the null test.
        if (code != UCI_OK || (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) == 0 || ptr.o == nullptr)
            return std::nullopt;
        return render(ptr.o);
    }

    uci_context* ctx = nullptr;
};

TEST_F(UciFixtures, HoldWhatTheFilesSay)
{
    for (char const* package : packages) {
        SCOPED_TRACE(package);
        std::vector<Section> const expected = read_expected(package);
        std::string path = package;
        uci_ptr ptr {};
        ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, path.data(), true), UCI_OK);
        ASSERT_NE(ptr.p, nullptr);

        std::vector<Section> loaded;
        uci_element* s = nullptr;
        uci_foreach_element(&ptr.p->sections, s)
        {
            // The cast holds because the uci_element is the first member of uci_section, as it is
            // of uci_option.
            auto* section = reinterpret_cast<uci_section*>(s);
            loaded.push_back({ section->type, s->name, {} });
            uci_element* o = nullptr;
            uci_foreach_element(&section->options, o)
            {
                loaded.back().options.push_back(
                    { o->name, render(reinterpret_cast<uci_option*>(o)) });
            }
        }
        // The sizes must agree before the loop reads expected[i]. A mismatch ends the whole test,
        // so later packages are not compared.
        ASSERT_EQ(loaded.size(), expected.size());
        for (std::size_t i = 0; i < loaded.size(); ++i) {
            SCOPED_TRACE(expected[i].name);
            EXPECT_EQ(loaded[i].type, expected[i].type);
            EXPECT_EQ(loaded[i].name, expected[i].name);
            ASSERT_EQ(loaded[i].options.size(), expected[i].options.size());
            for (std::size_t j = 0; j < loaded[i].options.size(); ++j) {
                EXPECT_EQ(loaded[i].options[j].name, expected[i].options[j].name);
                EXPECT_EQ(loaded[i].options[j].value, expected[i].options[j].value);
            }
        }
    }
}

TEST_F(UciFixtures, ResolveEveryOptionByNameAndByType)
{
    for (char const* package : packages) {
        SCOPED_TRACE(package);
        std::vector<Section> const sections = read_expected(package);
        for (Section const& section : sections) {
            // index counts the sections of the same type before this one, of_type those in the
            // whole file. The second of three rules has index 1 and, counted from the end, 1 - 3 =
            // -2.
            int index = 0;
            int of_type = 0;
            for (Section const& other : sections) {
                // Comparing addresses gives file order because both references point into the same
                // vector.
                index += &other < &section && other.type == section.type ? 1 : 0;
                of_type += other.type == section.type ? 1 : 0;
            }
            std::string const p = package;
            std::string const by_type
                = p + ".@" + section.type + "[" + std::to_string(index) + "].";
            std::string const from_end
                = p + ".@" + section.type + "[" + std::to_string(index - of_type) + "].";
            for (Option const& option : section.options) {
                SCOPED_TRACE(section.name + "." + option.name);
                EXPECT_EQ(value(p + "." + section.name + "." + option.name), option.value);
                EXPECT_EQ(value(by_type + option.name), option.value);
                EXPECT_EQ(value(from_end + option.name), option.value);
            }
        }
    }
}

TEST_F(UciFixtures, KeepTheirTrickySpots)
{
    struct Case {
        char const* path;
        std::optional<std::string> value;
    };
    // An empty expectation still demands UCI_OK, since value() checks the code itself. cfg0592bd
    // is the fifth section of its file and also the first rule, so both paths reach the same name.
    // Brackets tell lists from strings: "[my_server_1 1194]" is one item with a blank in it, "10
    // 120" a plain string.
    Case const cases[] = {
        { "firewall.@rule[0].name", "Allow-DHCP-Renew" },
        { "firewall.cfg0592bd.name", "Allow-DHCP-Renew" },
        { "firewall.@zone[-1].network", "[wan,wan6]" },
        { "rpcd.@login[0].password", "$p$root" },
        { "rpcd.@login[0].read", "[*]" },
        { "uhttpd.defaults.commonname", "%D" },
        { "shairport-sync.shairport_sync.name", "Shairport-Sync-%v-%h" },
        { "shairport-sync.shairport_sync.port", {} },
        { "shairport-sync.shairport_sync.password", {} },
        { "uanytun.@client1[0].cipher", "aes-ctr" },
        { "openvpn.sample_client.remote", "[my_server_1 1194]" },
        { "openvpn.sample_server.keepalive", "10 120" },
        { "system.ntp.server",
            "[0.openwrt.pool.ntp.org,1.openwrt.pool.ntp.org,2.openwrt.pool.ntp.org,"
            "3.openwrt.pool.ntp.org]" },
        { "wireless.default_radio1.ssid", "Arca 2.4Ghz" },
        { "adblock-fast.config.enabled", "0" },
        { "adblock-fast.config.curl_additional_param", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(value(c.path), c.value);
    }
}

} // namespace

// Any config text and lookup path: our store neither crashes nor leaks, a lookup never
// returns an option other than the one its path names, and every option of a text that
// parsed resolves by "@type[N]" to itself.
#include "context_store.h"
#include "package_tree.h"

#include <uci.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Resolves the path to an option, or nullptr.
uci_option* resolve(uci_context* ctx, std::string path)
{
    uci_ptr ptr {};
    if (uci_lookup_ptr(ctx, &ptr, path.data(), true) != UCI_OK)
        return nullptr;
    if (ptr.o != nullptr
        && ((ptr.flags & UCI_LOOKUP_COMPLETE) == 0 || std::strcmp(ptr.o->e.name, ptr.option) != 0))
        std::abort();
    return ptr.o;
}

// The "@type[N]" form cannot name types holding a path separator or a bracket.
bool reachable_by_type(std::string_view type)
{
    return type.find_first_of(".=[") == std::string_view::npos;
}

void check_every_option(uci_context* ctx, uci_package* package)
{
    uci_element* s = nullptr;
    uci_foreach_element(&package->sections, s)
    {
        uci_section* const section = section_of(s);
        if (!reachable_by_type(section->type))
            continue;
        int index = 0;
        uci_element* before = nullptr;
        uci_foreach_element(&package->sections, before)
        {
            if (before == s)
                break;
            index += std::strcmp(section_of(before)->type, section->type) == 0 ? 1 : 0;
        }
        uci_element* o = nullptr;
        uci_foreach_element(&section->options, o)
        {
            std::string const path
                = std::string("p.@") + section->type + "[" + std::to_string(index) + "]." + o->name;
            if (resolve(ctx, path) != option_of(o))
                std::abort();
        }
    }
}

} // namespace

// The first line is a lookup path, the rest the text of package "p".
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    std::size_t const line_end = input.find('\n');
    std::string const path(input.substr(0, line_end == std::string_view::npos ? size : line_end));
    std::string_view const text
        = line_end == std::string_view::npos ? std::string_view {} : input.substr(line_end + 1);

    uci_context* const ctx = uci_alloc_context();
    if (ctx == nullptr)
        return 0;
    uci_package* package = nullptr;
    if (load_package_text(ctx, "p", text, &package) == UCI_OK)
        check_every_option(ctx, package);
    (void)resolve(ctx, path);
    uci_free_context(ctx);
    return 0;
}

// SPDX-License-Identifier: MIT
// uciexport PATH NAME [PATH NAME ...]: prints each configuration value as a script variable
// declaration, one line per complete pair, in order.
#include "exporter.h"
#include "standard_streams.h"

#include <uci.h>

#include <cstdio>
#include <cstring>
#ifdef STORE_CONFDIR
#include <string_view>
#endif

namespace {

#ifdef STORE_CONFDIR
// The system's library reads the dirs compiled into it. A build aimed at other dirs points the
// context there; with the library's own, the context stays as the library made it.
constexpr bool own_confdir = std::string_view(STORE_CONFDIR) != UCI_CONFDIR;
constexpr bool own_savedir = std::string_view(STORE_SAVEDIR) != UCI_SAVEDIR;

void unlink_node(uci_list* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

void append_node(uci_list* head, uci_list* node)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

// Returns 0, or -1 when the library could not take a dir.
int aim_context(uci_context* context, uci_list* set_aside)
{
    if constexpr (own_confdir) {
        if (uci_set_confdir(context, STORE_CONFDIR) != UCI_OK)
            return -1;
#ifdef UCI_CONF2DIR
        // The override dir shadows the board's config dir, not ours.
        if (uci_set_conf2dir(context, nullptr) != UCI_OK)
            return -1;
#endif
    }
    if constexpr (own_savedir) {
        if (uci_set_savedir(context, STORE_SAVEDIR) != UCI_OK)
            return -1;
        // The library keeps searching its built-in delta dir too; only ours may change what a
        // lookup sees. The others wait aside, so that the library frees them itself.
        uci_list* node = context->delta_path.next;
        while (node != &context->delta_path) {
            uci_list* const next = node->next;
            // A delta dir is an element named by the dir; its links come first.
            if (std::strcmp(reinterpret_cast<uci_element*>(node)->name, STORE_SAVEDIR) != 0) {
                unlink_node(node);
                append_node(set_aside, node);
            }
            node = next;
        }
    }
    return 0;
}

// Hands the set-aside delta dirs back to the context before it is freed.
void restore_context(uci_context* context, uci_list* set_aside)
{
    while (set_aside->next != set_aside) {
        uci_list* const node = set_aside->next;
        unlink_node(node);
        append_node(&context->delta_path, node);
    }
}
#endif

// The store this build reads, named by --help.
#if defined(UCIEXPORT_CONFDIR)
constexpr char const* store = "config " UCIEXPORT_CONFDIR ", pending changes " UCIEXPORT_SAVEDIR;
#elif defined(STORE_CONFDIR)
constexpr char const* store = own_confdir || own_savedir
    ? "the system's libuci, config " STORE_CONFDIR ", pending changes " STORE_SAVEDIR
    : "the system's libuci";
#else
constexpr char const* store = "the system's libuci";
#endif

} // namespace

int main(int argc, char** argv)
{
    // Else a configuration file could take descriptor 1, and the declarations would be lost.
    if (ensure_standard_descriptors() != 0)
        return 1;
    // Only as the sole argument: any other command line is pairs, as always.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: uciexport PATH NAME [PATH NAME ...]\n"
                    "Prints var NAME = \"value\"; for each configuration PATH, the value escaped\n"
                    "for a script; a PATH that does not resolve prints \"\". Exit status: 0.\n"
                    "Store: %s\n",
            store);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("uciexport " BOARDTOOLS_VERSION);
        return 0;
    }
    // Without a context no path resolves: each pair still gets its line, with the empty value.
    uci_context* context = uci_alloc_context();
#ifdef STORE_CONFDIR
    uci_list set_aside { &set_aside, &set_aside };
    if (context != nullptr && aim_context(context, &set_aside) != 0) {
        // Looking in the library's own dirs instead would export another system's values.
        restore_context(context, &set_aside);
        uci_free_context(context);
        context = nullptr;
    }
#endif
    // argv's strings are writable, so the lookups may overwrite them in place.
    for (int k = 2; k < argc; k += 2)
        export_pair(context, argv[k - 1], argv[k]);
    if (context != nullptr) {
#ifdef STORE_CONFDIR
        restore_context(context, &set_aside);
#endif
        uci_free_context(context);
    }
    return 0;
}

// uciexport PATH NAME [PATH NAME ...]: prints each configuration value as a script variable
// declaration, one line per complete pair, in order.
#include "exporter.h"

#include <uci.h>

#include <cstdio>
#include <cstring>

namespace {

// The store this build reads, named by --help.
#ifdef UCIEXPORT_CONFDIR
constexpr char const* store = "config " UCIEXPORT_CONFDIR ", pending changes " UCIEXPORT_SAVEDIR;
#else
constexpr char const* store = "the system's libuci";
#endif

} // namespace

int main(int argc, char** argv)
{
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
    uci_context* const context = uci_alloc_context();
    // argv's strings are writable, so the lookups may overwrite them in place.
    for (int k = 2; k < argc; k += 2)
        export_pair(context, argv[k - 1], argv[k]);
    if (context != nullptr)
        uci_free_context(context);
    return 0;
}

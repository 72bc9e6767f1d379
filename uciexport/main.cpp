// uciexport PATH NAME [PATH NAME ...]: prints each configuration value as a script variable
// declaration, one line per complete pair, in order.
#include "exporter.h"

#include <uci.h>

int main(int argc, char** argv)
{
    // Without a context no path resolves: each pair still gets its line, with the empty value.
    uci_context* const context = uci_alloc_context();
    // argv's strings are writable, so the lookups may overwrite them in place.
    for (int k = 2; k < argc; k += 2)
        export_pair(context, argv[k - 1], argv[k]);
    if (context != nullptr)
        uci_free_context(context);
    return 0;
}

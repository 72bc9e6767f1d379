// SPDX-License-Identifier: MIT
// Our configuration store, for builds without the system's library: the calls, structures
// and constants of the store library that uciexport uses, with the same names and values;
// the structures hold, beside the library's members, our store's own order and name index.
#pragma once

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Links of a circular, doubly linked list; a list head is a bare uci_list, every other
// node is the first member of a uci_element.
struct uci_list {
    struct uci_list* next;
    struct uci_list* prev;
};

enum uci_option_type { UCI_TYPE_STRING = 0, UCI_TYPE_LIST = 1 };

// What an element is; ptr.target uses the same numbers. The library numbers kinds we do not
// have, hence the gaps.
enum uci_type {
    UCI_TYPE_PACKAGE = 2,
    UCI_TYPE_SECTION = 3,
    UCI_TYPE_OPTION = 4,
    UCI_TYPE_ITEM = 7
};

enum {
    UCI_OK = 0,
    UCI_ERR_MEM = 1,
    UCI_ERR_INVAL = 2,
    UCI_ERR_NOTFOUND = 3,
    UCI_ERR_IO = 4,
    UCI_ERR_PARSE = 5,
    UCI_ERR_DUPLICATE = 6,
    UCI_ERR_UNKNOWN = 7,
    UCI_ERR_LAST = 8
};

struct uci_element {
    struct uci_list list; // first, so that a node of a list is its element
    enum uci_type type;
    char* name;
};

struct uci_context;
struct uci_package;
struct uci_section;

// Links of one of our store's balanced trees; the library has none.
struct uci_tree_links {
    struct uci_element* left;
    struct uci_element* right;
    struct uci_element* parent;
};

struct uci_option {
    struct uci_element e;
    // Right after e in options and sections alike, so that one step reaches either's.
    struct uci_tree_links same_name; // the section's options of its name, in order
    struct uci_section* section;
    enum uci_option_type type;
    unsigned int order; // options created before it in the package: options never move
    union {
        struct uci_list list; // items, each a UCI_TYPE_ITEM element named by its text
        char* string;
    } v;
};

struct uci_section {
    struct uci_element e;
    struct uci_tree_links same_name; // the package's sections of its name, in order
    struct uci_list options;
    struct uci_package* package;
    bool anonymous : 1;
    // Sections created in the package before it, itself too; fixed for life. Beside the flag, so
    // that it takes no room of its own.
    unsigned int number : 31;
    unsigned int places; // sections in its subtree of the package's order tree, itself too
    char* type;
    struct uci_tree_links order; // the package's sections in list order, counted
};

struct uci_package {
    struct uci_element e;
    struct uci_list sections;
    struct uci_context* ctx;
    unsigned int n_section; // sections created so far: numbers anonymous names
    unsigned int n_option; // options created so far: orders them
    struct uci_element* order_root; // of the sections' order tree
    // Open-addressed index by name: each slot holds the root of the tree of the sections of a
    // name, or of a section's options of a name.
    struct uci_element** index;
    size_t index_size;
    size_t index_used;
};

struct uci_context {
    struct uci_list root; // loaded packages
};

struct uci_ptr {
    enum uci_type target;
    // Declared inside the struct as the library does: C sees the names at file scope, C++
    // only as uci_ptr::UCI_LOOKUP_COMPLETE.
    enum { UCI_LOOKUP_DONE = 1, UCI_LOOKUP_COMPLETE = 2, UCI_LOOKUP_EXTENDED = 4 } flags;
    struct uci_package* p;
    struct uci_section* s;
    struct uci_option* o;
    struct uci_element* last;
    char const* package;
    char const* section;
    char const* option;
    char const* value;
};

// Returns a new context, or NULL when memory runs out.
struct uci_context* uci_alloc_context(void);

// Releases the context with every package, section, option and item it holds.
void uci_free_context(struct uci_context* ctx);

// Resolves "package[.section[.option]][=value]", the section also as "@type[N]" or "@[N]"
// when extended is true, loading the package from the config dir on first use. Overwrites
// the separators of str with NUL bytes and fills in the whole of ptr, whose strings point
// into str or into the context. Returns UCI_OK (flags tell how far the path resolved) or an
// error code. Prints nothing.
int uci_lookup_ptr(struct uci_context* ctx, struct uci_ptr* ptr, char* str, bool extended);

#ifdef __cplusplus
} // extern "C"

// A list node as its element: the element starts with its node.
inline struct uci_element* uci_list_element(struct uci_list* node)
{
    return reinterpret_cast<struct uci_element*>(node);
}
#else
static inline struct uci_element* uci_list_element(struct uci_list* node)
{
    return (struct uci_element*)node;
}
#endif

// Visits the elements of a list from first to last.
#define uci_foreach_element(list_head, element)                                                    \
    for ((element) = uci_list_element((list_head)->next); &(element)->list != (list_head);         \
         (element) = uci_list_element((element)->list.next))

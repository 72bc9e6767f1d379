// SPDX-License-Identifier: MIT
// Everything uciexport takes from <uci.h>, used as uciexport uses it. The build compiles this
// against our header and, where it is found, the library's own: one source must suit both.
#include <uci.h>

#include <type_traits>

namespace {

static_assert(UCI_OK == 0 && UCI_ERR_MEM == 1 && UCI_ERR_INVAL == 2 && UCI_ERR_NOTFOUND == 3
    && UCI_ERR_IO == 4 && UCI_ERR_PARSE == 5 && UCI_ERR_DUPLICATE == 6);
static_assert(UCI_TYPE_STRING == 0 && UCI_TYPE_LIST == 1);
static_assert(std::is_same_v<decltype(uci_option::type), uci_option_type>);
static_assert(
    UCI_TYPE_PACKAGE == 2 && UCI_TYPE_SECTION == 3 && UCI_TYPE_OPTION == 4 && UCI_TYPE_ITEM == 7);
// The lookup flags live inside uci_ptr, as does the type of its flags member.
static_assert(uci_ptr::UCI_LOOKUP_DONE == 1 && uci_ptr::UCI_LOOKUP_COMPLETE == 2
    && uci_ptr::UCI_LOOKUP_EXTENDED == 4);
static_assert(std::is_same_v<decltype(uci_ptr::flags), decltype(uci_ptr::UCI_LOOKUP_COMPLETE)>);
static_assert(std::is_same_v<decltype(uci_ptr::target), uci_type>);
static_assert(std::is_same_v<decltype(uci_ptr::o), uci_option*>);
static_assert(std::is_same_v<decltype(uci_option::e), uci_element>);
static_assert(std::is_same_v<decltype(uci_option::v.string), char*>);
static_assert(std::is_same_v<decltype(uci_option::v.list), uci_list>);
static_assert(std::is_same_v<decltype(uci_element::name), char*>);
static_assert(std::is_same_v<decltype(uci_element::list), uci_list>);
static_assert(std::is_same_v<decltype(uci_list::next), uci_list*>);
static_assert(std::is_same_v<decltype(&uci_alloc_context), uci_context* (*)()>);
static_assert(std::is_same_v<decltype(&uci_free_context), void (*)(uci_context*)>);
static_assert(
    std::is_same_v<decltype(&uci_lookup_ptr), int (*)(uci_context*, uci_ptr*, char*, bool)>);

} // namespace

// The exporter's lookup and list walk, never run: compiling them is the check.
int uci_header_compat_use(uci_context* context, char* path);
int uci_header_compat_use(uci_context* context, char* path)
{
    uci_ptr ptr {};
    int const result = uci_lookup_ptr(context, &ptr, path, true);
    if (result != UCI_OK || (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) == 0 || ptr.o == nullptr)
        return UCI_ERR_NOTFOUND;
    if (ptr.o->type == UCI_TYPE_STRING)
        return ptr.o->v.string[0];
    int items = 0;
    uci_element* item = nullptr;
    uci_foreach_element(&ptr.o->v.list, item)
    {
        items += item->name[0] == '\0' ? 0 : 1;
    }
    return items;
}

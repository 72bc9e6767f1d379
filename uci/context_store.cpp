// SPDX-License-Identifier: MIT
// The store's context: packages load from the config dir compiled in, once per context, with
// the saved deltas of the save dir compiled in applied.
#include "context_store.h"

#include "delta_file.h"
#include "file_parser.h"
#include "package_tree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view config_dir { BOARDTOOLS_UCI_CONFDIR };
constexpr std::string_view save_dir { BOARDTOOLS_UCI_SAVEDIR };

// Opens <dir>/<name>, a regular file, for reading. Returns UCI_OK with the descriptor in fd,
// UCI_ERR_NOTFOUND or UCI_ERR_IO.
int open_package_file(std::string_view dir, std::string_view name, int& fd)
{
    std::array<char, PATH_MAX> path; // filled below
    if (name.find('/') != std::string_view::npos || dir.size() + 1 + name.size() >= path.size())
        return UCI_ERR_NOTFOUND;
    char* const slash = std::copy(dir.begin(), dir.end(), path.data());
    *slash = '/';
    *std::copy(name.begin(), name.end(), slash + 1) = '\0';

    // Non-blocking, so that a FIFO in the dir cannot stall the open.
    fd = open(path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    struct stat status; // fstat fills it
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        return UCI_OK;
    (void)close(fd); // read only: nothing to lose on close
    fd = -1;
    return UCI_ERR_NOTFOUND;
}

// Reads from the descriptor that source points to, as a TextReader.
long read_descriptor(void* source, char* place, std::size_t room)
{
    int const fd = *static_cast<int*>(source);
    for (;;) {
        ssize_t const count = read(fd, place, room);
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

// Parses a new package, not yet in the context, with parse_into. Returns like
// load_package_text.
template <typename ParseInto>
int parse_package(
    uci_context* ctx, std::string_view name, ParseInto parse_into, uci_package** package)
{
    if (find_loaded_package(ctx, name) != nullptr)
        return UCI_ERR_DUPLICATE;
    uci_package* const parsed = create_package(ctx, name);
    if (parsed == nullptr)
        return UCI_ERR_MEM;
    // A strict parse: one bad line anywhere and nothing of the file is kept.
    int const result = parse_into(parsed);
    if (result != UCI_OK) {
        free_package(parsed);
        return result;
    }
    *package = parsed;
    return UCI_OK;
}

void append_package(uci_context* ctx, uci_package* package)
{
    uci_list* const node = &package->e.list;
    node->prev = ctx->root.prev;
    node->next = &ctx->root;
    ctx->root.prev->next = node;
    ctx->root.prev = node;
}

} // namespace

extern "C" uci_context* uci_alloc_context(void)
{
    auto* ctx = static_cast<uci_context*>(std::calloc(1, sizeof(uci_context)));
    if (ctx == nullptr)
        return nullptr;
    ctx->root.next = &ctx->root;
    ctx->root.prev = &ctx->root;
    return ctx;
}

extern "C" void uci_free_context(uci_context* ctx)
{
    if (ctx == nullptr)
        return;
    uci_list* node = ctx->root.next;
    while (node != &ctx->root) {
        uci_list* const next = node->next;
        free_package(reinterpret_cast<uci_package*>(uci_list_element(node)));
        node = next;
    }
    std::free(ctx);
}

uci_package* find_loaded_package(uci_context* ctx, std::string_view name)
{
    uci_element* element = nullptr;
    uci_foreach_element(&ctx->root, element)
    {
        if (element_name(*element) == name)
            return reinterpret_cast<uci_package*>(element);
    }
    return nullptr;
}

int load_package(uci_context* ctx, std::string_view name, uci_package** package)
{
    // Files are read a piece at a time: a large one is never held whole beside its tree.
    int fd = -1;
    int result = open_package_file(config_dir, name, fd);
    if (result != UCI_OK)
        return result;
    uci_package* loaded = nullptr;
    result = parse_package(
        ctx, name,
        [&fd](uci_package* parsed) { return parse_config_pieces(parsed, read_descriptor, &fd); },
        &loaded);
    (void)close(fd); // read only: nothing to lose on close
    if (result != UCI_OK)
        return result;
    // A missing or unreadable delta file leaves the package as its file has it.
    if (open_package_file(save_dir, name, fd) == UCI_OK) {
        result = apply_delta_pieces(loaded, read_descriptor, &fd);
        (void)close(fd);
        if (result == UCI_ERR_MEM) {
            free_package(loaded);
            return result;
        }
    }
    append_package(ctx, loaded);
    *package = loaded;
    return UCI_OK;
}

int load_package_text(
    uci_context* ctx, std::string_view name, std::string_view text, uci_package** package)
{
    uci_package* loaded = nullptr;
    int const result = parse_package(
        ctx, name, [text](uci_package* parsed) { return parse_config_text(parsed, text); },
        &loaded);
    if (result != UCI_OK)
        return result;
    append_package(ctx, loaded);
    *package = loaded;
    return UCI_OK;
}

// The store's context: packages load from the config dir compiled in, once per context.
#include "context_store.h"

#include "file_parser.h"
#include "package_tree.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view config_dir { UCI_CONFDIR };

// The whole of a regular file, read into a malloc'd buffer.
struct FileText {
    char* bytes = nullptr;
    std::size_t size = 0;

    FileText() = default;
    FileText(FileText const&) = delete;
    FileText& operator=(FileText const&) = delete;
    ~FileText() { std::free(bytes); }
};

int read_descriptor(int fd, FileText& text)
{
    std::size_t capacity = 0;
    for (;;) {
        if (text.size == capacity) {
            std::size_t const wanted = capacity == 0 ? 4096 : capacity * 2;
            auto* const grown = static_cast<char*>(std::realloc(text.bytes, wanted));
            if (grown == nullptr)
                return UCI_ERR_MEM;
            text.bytes = grown;
            capacity = wanted;
        }
        ssize_t const count = read(fd, text.bytes + text.size, capacity - text.size);
        if (count == 0)
            return UCI_OK;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return UCI_ERR_IO;
        }
        text.size += static_cast<std::size_t>(count);
    }
}

int read_config_file(char const* name, FileText& text)
{
    std::string_view const package_name { name };
    std::array<char, PATH_MAX> path {};
    if (package_name.find('/') != std::string_view::npos
        || config_dir.size() + 1 + package_name.size() >= path.size())
        return UCI_ERR_NOTFOUND;
    std::memcpy(path.data(), config_dir.data(), config_dir.size());
    path[config_dir.size()] = '/';
    std::memcpy(path.data() + config_dir.size() + 1, name, package_name.size());

    // Non-blocking, so that a FIFO in the config dir cannot stall the open.
    int const fd = open(path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    struct stat status { };
    int result = UCI_ERR_NOTFOUND;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        result = read_descriptor(fd, text);
    (void)close(fd); // read only: nothing to lose on close
    return result;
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

int load_package(uci_context* ctx, char const* name, uci_package** package)
{
    FileText text;
    int const result = read_config_file(name, text);
    if (result != UCI_OK)
        return result;
    return load_package_text(ctx, name, { text.bytes, text.size }, package);
}

int load_package_text(
    uci_context* ctx, std::string_view name, std::string_view text, uci_package** package)
{
    if (find_loaded_package(ctx, name) != nullptr)
        return UCI_ERR_DUPLICATE;
    uci_package* const loaded = create_package(ctx, name);
    if (loaded == nullptr)
        return UCI_ERR_MEM;
    // A strict parse: one bad line anywhere and nothing of the file is kept.
    int const result = parse_config_text(loaded, text);
    if (result != UCI_OK) {
        free_package(loaded);
        return result;
    }
    append_package(ctx, loaded);
    *package = loaded;
    return UCI_OK;
}

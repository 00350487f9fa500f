// The configuration tree singleton, filled from the merged configuration store.
#include <cfg/configdb.h>

#include <configdbapi.h>
#include <logger.h>

#include <exception>
#include <memory>
#include <stdexcept>

namespace cfg {

namespace {

struct LoadContext {
    Configdb* db;
    // The walk is plain C; an exception must not unwind through it.
    std::exception_ptr failure;
};

struct HandleCloser {
    void operator()(configdb_handle* h) const { configdb_close(h); }
};

} // namespace

static void configdb_walk_callback(const char* path, const char* name, const char* data, void* context)
{
    auto* ctx = static_cast<LoadContext*>(context);
    if (!name || !data || ctx->failure)
        return;
    std::string nodePath(path);
    if (*name) {
        nodePath += '/';
        nodePath += name;
    }
    try {
        ctx->db->root.add(nodePath, data);
    } catch (const std::invalid_argument&) {
        // A value name holding '/' can collide with another entry; one
        // such value must not cost the rest of the configuration.
        logger::warning("configuration: skipping '%s' of key '%s': node '%s' already exists",
                        name, path, nodePath.c_str());
    } catch (...) {
        ctx->failure = std::current_exception();
    }
}

Configdb& Configdb::config()
{
    static Configdb instance;
    return instance;
}

Configdb::Configdb()
    : root("root")
{
    load();
}

void Configdb::load()
{
    std::unique_ptr<configdb_handle, HandleCloser> handle(configdb_open());
    LoadContext ctx { this, nullptr };
    configdb_walk(handle.get(), nullptr, 0, configdb_walk_callback, &ctx);
    if (ctx.failure)
        std::rethrow_exception(ctx.failure);
}

void Configdb::reload()
{
    root.children.clear();
    load();
}

} // namespace cfg

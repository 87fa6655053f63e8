/*
 * Loads private copies of the node module, one per node.
 *
 * The dynamic loader maps a file only once per process however often it is opened, and
 * separate link-map namespaces are limited to a handful. So every node gets its own
 * copy of the module in an anonymous memory file (memfd) and is opened from it with
 * RTLD_LOCAL: each copy has its own data and binds only to its own symbols (the module
 * exports nothing but sim_node_bind). Nothing is written to disk, so no exit, however
 * abrupt (a signal, a closed pipe), leaves a file behind.
 */
#ifndef SIM_NODE_LOADER_H
#define SIM_NODE_LOADER_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim_node_api.h"

namespace sim {

class NodeLoader {
public:
    /* module: path of the node module; empty picks the built-in default (the
     * SIM_NODE_MODULE environment variable, else the module of this build). */
    explicit NodeLoader(std::string module = std::string());
    ~NodeLoader();
    NodeLoader(const NodeLoader &) = delete;
    NodeLoader &operator=(const NodeLoader &) = delete;

    /* Loads one more copy and fills api; false with error() set on failure. */
    bool load(sim_node_api_t &api);
    /* A symbol exported by copy index (NULL when it has none). */
    void *symbol(size_t index, const char *name) const;
    /* Unloads every copy (stop the nodes first). */
    void unload_all();

    const std::string &module() const { return module_; }
    const std::string &error() const { return error_; }
    size_t loaded() const { return handles_.size(); }

    /* The default module path (see the constructor). */
    static std::string default_module();

private:
    bool read_module();

    std::string module_;
    std::vector<char> image_; /* the module file, read once */
    std::vector<void *> handles_;
    std::vector<int> fds_;    /* the memory file of each copy, open while it is loaded */
    std::string error_;
};

}  // namespace sim

#endif

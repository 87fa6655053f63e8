/*
 * Loads private copies of the node module, one per node.
 *
 * The dynamic loader maps a file only once per process however often it is opened, and
 * separate link-map namespaces are limited to a handful. So every node gets its own
 * copy of the module in an anonymous memory file (memfd) and is opened from it with
 * RTLD_LOCAL: each copy has its own data and binds only to its own symbols (the module
 * exports nothing but sim_node_bind). Nothing is written to disk, so no exit, however
 * abrupt (a signal, a closed pipe), leaves a file behind.
 *
 * Shared mode keeps one loaded copy for every node instead: its code is shared and only
 * its writable data (.data and .bss, past the part made read-only after relocation) is
 * kept per node and swapped in before the node runs (activate). The module's state is
 * a few kilobytes, so a node costs that and what it allocates, not a copy of the code.
 * Everything a node allocates stays its own; the module's static destructors run once,
 * at unload, on the state of the node active then (what the others hold is not given
 * back: sanitizer builds use private copies).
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
    explicit NodeLoader(std::string module = std::string(), bool shared = false);
    ~NodeLoader();
    NodeLoader(const NodeLoader &) = delete;
    NodeLoader &operator=(const NodeLoader &) = delete;

    /* Loads one more copy and fills api; false with error() set on failure. */
    bool load(sim_node_api_t &api);
    /* Shared mode: makes node index's data the module's (no-op with private copies). */
    void activate(size_t index)
    {
        if (shared_ && index != active_)
            swap_in(index);
    }
    bool shared() const { return shared_; }
    /* Octets of module data kept per node in shared mode. */
    size_t state_size() const { return seg_len_; }

    /* A symbol exported by copy index (NULL when it has none); in shared mode the
     * one copy's, for whichever node is active. */
    void *symbol(size_t index, const char *name) const;
    /* Unloads every copy (stop the nodes first). */
    void unload_all();

    const std::string &module() const { return module_; }
    const std::string &error() const { return error_; }
    size_t loaded() const { return shared_ ? states_.size() : handles_.size(); }

    /* The default module path (see the constructor). */
    static std::string default_module();

private:
    bool read_module();
    bool find_data_segment(void *handle);
    void swap_in(size_t index);

    std::string module_;
    std::vector<char> image_; /* the module file, read once */
    std::vector<void *> handles_;
    std::vector<int> fds_;    /* the memory file of each copy, open while it is loaded */
    std::string error_;

    bool shared_ = false;
    char *seg_ = nullptr;       /* the writable data swapped per node */
    size_t seg_len_ = 0;
    std::vector<char> pristine_; /* as loaded, before any node ran */
    std::vector<std::vector<char>> states_;
    size_t active_ = 0;
    sim_node_bind_fn bind_ = nullptr;
};

}  // namespace sim

#endif

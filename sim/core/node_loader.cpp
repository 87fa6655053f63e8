#include "node_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sim {

NodeLoader::NodeLoader(std::string module) : module_(module.empty() ? default_module() : module) {}

NodeLoader::~NodeLoader()
{
    unload_all();
}

std::string NodeLoader::default_module()
{
    const char *env = std::getenv("SIM_NODE_MODULE");
    if (env != nullptr && *env != '\0')
        return env;
#ifdef SIM_NODE_MODULE_PATH
    return SIM_NODE_MODULE_PATH;
#else
    return "libsim_node.so";
#endif
}

bool NodeLoader::make_folder()
{
    if (!folder_.empty())
        return true;
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/simnode-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        error_ = "cannot create a folder for the node copies: " + std::string(std::strerror(errno));
        return false;
    }
    folder_ = buf.data();
    return true;
}

bool NodeLoader::load(sim_node_api_t &api)
{
    if (!make_folder())
        return false;
    const std::string copy = folder_ + "/node-" + std::to_string(handles_.size()) + ".so";
    {
        std::ifstream in(module_, std::ios::binary);
        if (!in) {
            error_ = "cannot read the node module " + module_;
            return false;
        }
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out) {
            error_ = "cannot write " + copy;
            return false;
        }
    }
    files_.push_back(copy);
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *e = dlerror();
        error_ = std::string("cannot load ") + copy + ": " + (e != nullptr ? e : "?");
        return false;
    }
    auto bind = reinterpret_cast<sim_node_bind_fn>(dlsym(h, "sim_node_bind"));
    if (bind == nullptr || bind(SIM_NODE_ABI_VERSION, &api) != 0) {
        error_ = "the node module " + module_ + " does not offer this simulator's interface";
        dlclose(h);
        return false;
    }
    handles_.push_back(h);
    return true;
}

void *NodeLoader::symbol(size_t index, const char *name) const
{
    if (index >= handles_.size() || name == nullptr)
        return nullptr;
    return dlsym(handles_[index], name);
}

void NodeLoader::unload_all()
{
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
        dlclose(*it);
    handles_.clear();
    for (const std::string &f : files_)
        unlink(f.c_str());
    files_.clear();
    if (!folder_.empty())
        rmdir(folder_.c_str());
    folder_.clear();
}

}  // namespace sim

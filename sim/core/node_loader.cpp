#include "node_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

bool write_all(int fd, const std::vector<char> &image)
{
    size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* One descriptor per node: the soft limit goes up to the hard one. */
void raise_file_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

NodeLoader::NodeLoader(std::string module, bool shared)
    : module_(module.empty() ? default_module() : module), shared_(shared)
{
}

namespace {

struct SegmentQuery {
    ElfW(Addr) base;
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool found = false;
};

int find_segment(struct dl_phdr_info *info, size_t, void *data)
{
    SegmentQuery &q = *static_cast<SegmentQuery *>(data);
    if (info->dlpi_addr != q.base)
        return 0;
    uintptr_t start = 0, end = 0, relro_end = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0) {
            if (start != 0)
                return 1; /* more than one writable segment: not handled */
            start = info->dlpi_addr + ph.p_vaddr;
            end = start + ph.p_memsz;
        } else if (ph.p_type == PT_GNU_RELRO) {
            relro_end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
        } else if (ph.p_type == PT_TLS) {
            return 1; /* thread-local data lives elsewhere: not handled */
        }
    }
    if (start == 0)
        return 1;
    /* What relocation made read-only is the same for every node. */
    if (relro_end > start && relro_end <= end)
        start = relro_end;
    q.start = start;
    q.end = end;
    q.found = true;
    return 1;
}

}  // namespace

bool NodeLoader::find_data_segment(void *handle)
{
    struct link_map *lm = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr)
        return false;
    SegmentQuery q;
    q.base = lm->l_addr;
    dl_iterate_phdr(find_segment, &q);
    if (!q.found)
        return false;
    seg_ = reinterpret_cast<char *>(q.start);
    seg_len_ = q.end - q.start;
    return true;
}

void NodeLoader::swap_in(size_t index)
{
    if (index >= states_.size())
        return;
    if (active_ < states_.size())
        std::memcpy(states_[active_].data(), seg_, seg_len_);
    std::memcpy(seg_, states_[index].data(), seg_len_);
    active_ = index;
}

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

bool NodeLoader::read_module()
{
    if (!image_.empty())
        return true;
    std::ifstream in(module_, std::ios::binary);
    if (!in) {
        error_ = "cannot read the node module " + module_;
        return false;
    }
    image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad() || image_.empty()) {
        image_.clear();
        error_ = "cannot read the node module " + module_;
        return false;
    }
    return true;
}

bool NodeLoader::load(sim_node_api_t &api)
{
    if (shared_ && !handles_.empty()) {
        /* One more node on the loaded copy: its data starts as loaded. */
        if (bind_(SIM_NODE_ABI_VERSION, &api) != 0) {
            error_ = "the node module " + module_ + " does not offer this simulator's interface";
            return false;
        }
        states_.push_back(pristine_);
        return true;
    }
    if (!read_module())
        return false;
    /* A memory file per copy: a new inode for the loader, and nothing on disk to clean
     * up whatever way the process ends. The descriptor stays open while the copy is
     * loaded: the loader knows a module by its path too, and a closed descriptor's
     * number (and so its /proc path) would come back for the next copy. */
    raise_file_limit();
    const std::string name = "simnode-" + std::to_string(handles_.size());
    const int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) {
        error_ = "cannot create a memory file for node copy " + std::to_string(handles_.size()) +
                 ": " + std::strerror(errno);
        return false;
    }
    if (!write_all(fd, image_)) {
        error_ = "cannot fill the memory file of node copy " + std::to_string(handles_.size()) +
                 ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        ::close(fd);
        const char *e = dlerror();
        error_ = "cannot load a copy of " + module_ + ": " + (e != nullptr ? e : "?");
        return false;
    }
    auto bind = reinterpret_cast<sim_node_bind_fn>(dlsym(h, "sim_node_bind"));
    if (bind == nullptr || bind(SIM_NODE_ABI_VERSION, &api) != 0) {
        error_ = "the node module " + module_ + " does not offer this simulator's interface";
        dlclose(h);
        ::close(fd);
        return false;
    }
    handles_.push_back(h);
    fds_.push_back(fd);
    if (shared_) {
        if (!find_data_segment(h)) {
            error_ = "cannot find the writable data of " + module_ + " to share its code";
            unload_all();
            return false;
        }
        bind_ = bind;
        pristine_.assign(seg_, seg_ + seg_len_);
        states_.push_back(pristine_);
        active_ = 0;
    }
    return true;
}

void *NodeLoader::symbol(size_t index, const char *name) const
{
    if (index >= loaded() || name == nullptr || handles_.empty())
        return nullptr;
    return dlsym(handles_[shared_ ? 0 : index], name);
}

void NodeLoader::unload_all()
{
    states_.clear();
    pristine_.clear();
    seg_ = nullptr;
    seg_len_ = 0;
    active_ = 0;
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
        dlclose(*it);
    handles_.clear();
    for (int fd : fds_)
        ::close(fd);
    fds_.clear();
}

}  // namespace sim

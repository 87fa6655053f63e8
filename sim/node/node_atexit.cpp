/*
 * The node module's own list of static destructors.
 *
 * The compiler registers the destructor of every static object through __cxa_atexit,
 * a function-local one when it is first constructed. Defined here, inside the module
 * (which binds its references to itself), the registrations go into this list, which
 * lives in the module's data like every other part of the node's state, and run once,
 * in reverse order, when the module is unloaded.
 *
 * That keeps static destruction right when the runner shares one loaded copy among many
 * nodes and swaps their data: each node constructs its own function-local statics into
 * the same addresses, so libc's process-wide list would destroy the same object once per
 * node. Here only the list of the node whose data is in place at unload runs.
 */
#include <cstddef>

namespace {

struct Exit {
    void (*fn)(void *);
    void *arg;
};

/* The module registers fewer than 20; its data is swapped per node, so kept small. */
constexpr size_t EXIT_MAX = 64;
Exit exits[EXIT_MAX];
size_t exit_count = 0;

}  // namespace

extern "C" int __cxa_atexit(void (*fn)(void *), void *arg, void *dso);

extern "C" int __cxa_atexit(void (*fn)(void *), void *arg, void *)
{
    /* Beyond the list an object is not destroyed: its memory goes with the process. */
    if (exit_count == EXIT_MAX)
        return 0;
    exits[exit_count++] = Exit{fn, arg};
    return 0;
}

__attribute__((destructor)) static void run_static_destructors()
{
    while (exit_count > 0) {
        const Exit e = exits[--exit_count];
        e.fn(e.arg);
    }
}

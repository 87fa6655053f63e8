/*
 * Host side of the mesh task: the RTOS task the mesh stack runs in. On the chip the
 * application's task receives from the stack's queue; here a host RTOS task bound to
 * that queue takes one message per run and hands it to the stack's dispatcher. Handlers
 * replaced from the host (set_handler) go through one trampoline.
 */
#include <array>
#include <cstring>

#include "host_mesh.h"
#include "host_mesh_internal.h"
#include "host_rtos.h"
#include "mesh_stack.h"

namespace host_mesh {
namespace {

struct TaskState {
    TaskHandle_t task = nullptr;
    std::array<Handler, MESH_INNER_MSG_TYPE_NUM> handlers;
};

TaskState &state()
{
    static TaskState s;
    return s;
}

void mesh_task_run(void *)
{
    mesh_inner_msg_handle();
}

void trampoline(mesh_inner_msg_t *pmsg)
{
    TaskState &s = state();
    if (pmsg->type < MESH_INNER_MSG_TYPE_NUM && s.handlers[pmsg->type])
        s.handlers[pmsg->type](*pmsg);
}

}  // namespace

void task_start()
{
    TaskState &s = state();
    /* The previous queue went with the RTOS reset: forget it, then start afresh. */
    mesh_task_deinit();
    s.task = nullptr;
    s.handlers.fill(Handler());
    if (!mesh_task_init())
        return;
    s.task = host_rtos::task_create("mesh", mesh_task_run, nullptr, 2);
    if (s.task != nullptr)
        host_rtos::task_bind_queue(s.task, mesh_task_queue_get());
}

void task_stop()
{
    TaskState &s = state();
    if (s.task != nullptr)
        host_rtos::task_delete(s.task);
    s.task = nullptr;
    mesh_task_deinit();
    s.handlers.fill(Handler());
}

void task_forget()
{
    state().task = nullptr;
    /* The RTOS reset discarded the queue: the stack must not delete it again. */
    mesh_task_forget_queue();
}

void set_handler(uint16_t type, Handler handler)
{
    if (type >= MESH_INNER_MSG_TYPE_NUM)
        return;
    bool set = static_cast<bool>(handler);
    state().handlers[type] = std::move(handler);
    mesh_inner_msg_handler_set(type, set ? trampoline : nullptr);
}

uint64_t refused_count()
{
    mesh_task_stats_t st;
    mesh_task_stats_get(&st);
    return st.refused;
}

uint64_t unhandled_count()
{
    mesh_task_stats_t st;
    mesh_task_stats_get(&st);
    return st.unhandled;
}

uint64_t handled_count(uint16_t type)
{
    mesh_task_stats_t st;
    mesh_task_stats_get(&st);
    return type < MESH_INNER_MSG_TYPE_NUM ? st.handled[type] : 0;
}

}  // namespace host_mesh

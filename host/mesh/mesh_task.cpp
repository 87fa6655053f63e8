/* Host mesh task: the queue behind mesh_inner_msg_send and the dispatch of its messages. */
#include <array>
#include <cstring>

#include "host_mesh.h"
#include "host_mesh_internal.h"
#include "host_rtos.h"
#include "mesh_node.h"
#include "os/os_msg.h"

namespace host_mesh {
namespace {

struct TaskState {
    void *queue = nullptr;
    TaskHandle_t task = nullptr;
    std::array<Handler, MESH_INNER_MSG_TYPE_NUM> handlers;
    std::array<uint64_t, MESH_INNER_MSG_TYPE_NUM> handled{};
    uint64_t refused = 0;
    uint64_t unhandled = 0;
};

TaskState &state()
{
    static TaskState s;
    return s;
}

/* Runs when the queue holds a message: takes one and dispatches it. */
void mesh_task_run(void *)
{
    TaskState &s = state();
    mesh_inner_msg_t msg;
    if (s.queue == nullptr || !os_msg_recv(s.queue, &msg, 0))
        return;
    if (msg.type < MESH_INNER_MSG_TYPE_NUM && s.handlers[msg.type]) {
        s.handled[msg.type]++;
        s.handlers[msg.type](msg);
    } else {
        s.unhandled++;
    }
}

void install_default_handlers()
{
    TaskState &s = state();
    s.handlers.fill(Handler());
    s.handlers[MESH_IV_TIMEOUT] = [](const mesh_inner_msg_t &) { iv_index_handle_timeout(); };
    s.handlers[MESH_ATTN_TIMEOUT] = [](const mesh_inner_msg_t &) { attn_timer_handle_timeout(); };
    /* The parameter is the publication timer's identifier, which names the model. */
    s.handlers[MESH_MODEL_PUB_TIMEOUT] = [](const mesh_inner_msg_t &msg) {
        mesh_model_handle_pub_timeout(mesh_model_get_by_pub_timer_id(msg.parm));
    };
}

}  // namespace

void task_start()
{
    TaskState &s = state();
    s.queue = nullptr;
    s.task = nullptr;
    s.handled.fill(0);
    s.refused = 0;
    s.unhandled = 0;
    install_default_handlers();
    if (!os_msg_queue_create(&s.queue, MESH_INNER_MSG_NUM, sizeof(mesh_inner_msg_t)))
        s.queue = nullptr;
    s.task = host_rtos::task_create("mesh", mesh_task_run, nullptr, 2);
    if (s.task != nullptr && s.queue != nullptr)
        host_rtos::task_bind_queue(s.task, s.queue);
}

void task_stop()
{
    TaskState &s = state();
    if (s.task != nullptr)
        host_rtos::task_delete(s.task);
    if (s.queue != nullptr)
        os_msg_queue_delete(s.queue);
    s.task = nullptr;
    s.queue = nullptr;
}

void task_forget()
{
    state().task = nullptr;
    state().queue = nullptr;
}

void set_handler(uint16_t type, Handler handler)
{
    if (type < MESH_INNER_MSG_TYPE_NUM)
        state().handlers[type] = std::move(handler);
}

uint64_t refused_count()
{
    return state().refused;
}

uint64_t unhandled_count()
{
    return state().unhandled;
}

uint64_t handled_count(uint16_t type)
{
    return type < MESH_INNER_MSG_TYPE_NUM ? state().handled[type] : 0;
}

}  // namespace host_mesh

extern "C" {

bool mesh_inner_msg_send(mesh_inner_msg_t *pmsg)
{
    host_mesh::TaskState &s = host_mesh::state();
    if (pmsg == nullptr || s.queue == nullptr || !os_msg_send(s.queue, pmsg, 0)) {
        s.refused++;
        return false;
    }
    return true;
}

}  // extern "C"

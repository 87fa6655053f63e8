/* State resets shared by the parts of the host mesh services. */
#ifndef HOST_MESH_INTERNAL_H
#define HOST_MESH_INTERNAL_H

namespace host_mesh {

/* Drops the task's handles without deleting them (after an RTOS reset). */
void task_forget();

}  // namespace host_mesh

#endif

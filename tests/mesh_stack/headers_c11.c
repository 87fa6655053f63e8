/* The mesh stack's public headers compile as C11. */
#include "mesh_stack.h"
#include "mesh_stack_links.h"
#include "mesh_storage.h"

int mesh_stack_headers_c11(void)
{
    mesh_storage_info_t info;
    mesh_storage_info(&info);
    return (int)info.state + ACCESS_PAYLOAD_MAX_SIZE;
}

/*
 * The global node record read by every mesh object.
 */
#include "mesh_node.h"

mesh_node_t mesh_node;

/* Compiled (not linked) by the checks of the lifecycle's link settings: the objects the
 * lifecycle takes headers from are chosen by the build, not by which headers exist. */
#include "mesh_node_life_links.h"

/* Stand-in for a module the library does not hold yet, found on the include path by the
 * link-setting checks: it only marks that the lifecycle took the header. */
#ifndef MESH_SERVICE_H
#define MESH_SERVICE_H
#endif

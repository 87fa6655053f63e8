/* Stand-in found first on the include path by the link-setting checks: including it
 * means the lifecycle took the object's header although the build said otherwise. */
#error "decoy mesh_service.h included"

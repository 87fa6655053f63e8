#include "dispatch.h"

// The negative statuses reach the shell as their 8-bit two's complement (-1 is 255).
int main(int argc, char** argv) { return hdrforge::hdrforge_main(argc, argv); }

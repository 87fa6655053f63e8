// imgcheck: inspects and verifies an image written by hdrforge.
#include "imgcheck_cli.h"

int main(int argc, char **argv)
{
    return imgcheck::imgcheck_main(argc, argv);
}

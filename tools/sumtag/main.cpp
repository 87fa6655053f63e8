#include <cstdio>

#include "sumtag.h"

int main(int argc, char **argv)
{
    return sumtag_run(argc, argv, stdout, stderr, &sumtag_mbedtls_backend);
}

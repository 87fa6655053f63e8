// logdecode: decodes the device's binary log records into readable lines.
#include "logdecode_cli.h"

int main(int argc, char **argv)
{
    return logdecode::logdecode_main(argc, argv);
}

// velvettonebox-connect: see connect.h.

#include "connect.h"

int main(int argc, char **argv)
{
    return connect_main(argc, argv);
}

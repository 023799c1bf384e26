// The server program.
#include "server/app/uEntry.h"

int main(int argc, char** argv) { return zuvo::ZuvoMain(argc, argv); }

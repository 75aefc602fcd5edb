/*
 * Hands the process to `cmd::Main`, whose result becomes the exit status.
 */
#include "cmd/app.h"

int main(int argc, char** argv) { return cmd::Main(argc, argv); }

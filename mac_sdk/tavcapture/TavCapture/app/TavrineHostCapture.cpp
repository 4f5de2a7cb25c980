/*
 * Hands the process to captureMain with its arguments unchanged.
 */
#include "TavCapture/main.h"

int main(int argc, char* argv[]) { return captureMain(argc, argv); }

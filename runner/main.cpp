/*
 * Hands the command line to runRunner and exits with its code.
 */
#include "runner/runner.h"

int main(int argc, char** argv) { return hvl::runner::runRunner(argc, argv); }

/*
 * Hands the command line to quiltane::run and returns its result as exit status.
 */
#include "shell/app/run.h"

int main(int argc, char** argv) { return quiltane::run(argc, argv); }

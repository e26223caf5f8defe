/*
 * Hands the command line to nvs::run and exits with its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return nvs::run(argc, argv); }

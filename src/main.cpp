/*
 * Passes the command line to app_run, whose result becomes the exit status.
 */
#include "lib/app.h"

int main(int argc, char** argv) { return sorvanti::app_run(argc, argv); }

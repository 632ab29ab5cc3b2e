/*
 * Takes a core from start to its exit result.
 */
#include "core/app_core.h"
namespace fw::detail {
// A true wait_setup() returns 1, skipping wait_exit().
int run_window(AppCore& core) { core.start(); if (core.wait_setup()) return 1; return core.wait_exit(); }
}

/*
 * Program entry: run_app builds and runs the application, then ends the process.
 */
#include "src/lib.hpp"

int main() { qv::run_app(); }

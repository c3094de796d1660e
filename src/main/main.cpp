/*
 * Hands the program's arguments to tovu::run_main and returns its exit status.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) { return tovu::run_main(argc, argv); }

#pragma once

namespace tovu {

// The process's main sequence: parse, resolve settings, start the log, bind, announce, serve until
// SIGINT/SIGTERM. Returns the exit status.
int run_main(int argc, char** argv);

}  // namespace tovu

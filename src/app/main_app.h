// Start-up table, start-up runner and shutdown.
#pragma once

// Runs the start-up table; returns the failing required row's exit code, or 0 after
// the shutdown sequence.
int app_main();

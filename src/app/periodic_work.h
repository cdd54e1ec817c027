// The agent's periodic work, one table: each row a tick run every period on its
// worker thread, with a time budget; a tick over budget is logged by name once per
// burst of overruns. The worker threads' entry points (pthread_open) are thin wrappers
// that run their row.
#pragma once

struct periodic_work_t {
    const char *name; // in the overrun line
    int period_ms;    // sleep between ticks; 0: the tick sleeps itself
    int budget_ms;    // a tick (with its own sleep, when it sleeps itself) taking longer overruns
    bool sleep_first; // sleep, then tick (else tick, then sleep)
    bool (*tick)();   // false ends the loop
    // The sleep between ticks when the row needs its own (null: period_ms on
    // sleep_unless_stopped): given period_ms, false on the stop. A row may sleep through
    // ticks that would have nothing to do, or until the event that gives them work.
    bool (*sleep)(int period_ms) = nullptr;
};

// The rows, ended by one whose name is null: watchdog, heartbeat, camera, clock,
// steering. (The broker status loop and the audio player are loops of their modules.)
const periodic_work_t *periodic_work();
// The row named `name`, or null.
const periodic_work_t *periodic_work_row(const char *name);
// Runs `w` until the agent's stop or its tick returns false. An overrun logs
// "periodic work <name> over budget: <n> ms (budget <b> ms)" once; the next tick within
// budget ends the burst.
void periodic_run(const periodic_work_t &w);

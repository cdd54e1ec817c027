// Start-up table, start-up runner and shutdown.
#pragma once

// One row of a start-up table.
struct init_step_t {
    int stage;           // 0 core .. 5 runtime; a change is logged before the row runs
    const char *name;    // informative, never logged
    int (*run)();        // 0 success, anything else failure
    int required;        // 1: a failure stops start-up; 0: it is only warned about
    int exit_code;       // required rows: returned on failure; 0 = shut down instead
    const char *message; // logged when the step fails
};

// Runs the start-up table; returns the failing required row's exit code, or 0 after
// the shutdown sequence. 78 (EX_CONFIG) when the settings are invalid.
int app_main();

// Runs `rows` in order (row 0 first, without a stage line), then `shutdown_fn`.
// Returns a failing required row's non-zero exit code at once; a failing required row
// with exit code 0 goes straight to `shutdown_fn`, whose result is returned, and so
// does any step that returns while the agent's stop is set.
// `abort_fn` (optional) runs before a failing row's non-zero exit code is returned.
int run_init_steps(const init_step_t *rows, int count, int (*shutdown_fn)(), void (*abort_fn)() = nullptr);

// Ends command entry, the worker threads and every task, then makes the model's stop
// and neutral writes as the process's last writes. Part of app_shutdown; also run when
// a start-up fails.
void app_stop_outputs();
// What a failing required start-up row runs before the process ends.
void app_abort_startup();

// The shutdown sequence after the last row: ready prompt, worker threads joined,
// devices closed, "程序关闭成功", log closed. Returns 0.
int app_shutdown();

// The agent's own start-up table and its row count.
const init_step_t *app_init_steps(int *count);

// The stage's name as the stage line shows it ("unknown" outside 0..5).
const char *init_stage_name(int stage);

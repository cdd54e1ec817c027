// Puts the agent's modules back to their start state between test cases.
#pragma once

// Gives every module fresh state (every registered module state renewed) and puts
// the environment and the settings back as the program started with them.
void reset_modules_for_tests();
// Runs reset_modules_for_tests() before every case of the program (test_main).
void install_module_resets();

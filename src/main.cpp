// rcagent: the device agent. All work is in the library; see app/main_app.h.
#include "app/main_app.h"

int main() { return app_main(); }

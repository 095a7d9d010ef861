#pragma once

namespace quiltane {

// Starts the program: builds the application context, opens the window `main`
// and runs the GTK main loop. Returns the process exit status: 0 after the
// window was closed, 101 after a start-up failure (reported on stderr).
int run(int argc, char** argv);

}  // namespace quiltane

#pragma once

// Ends the program with AStatus; called last in main, once every window, file and
// connection of ours is closed and QCoreApplication is gone.
//
// On Windows the process ends there and then: after a run that used the network, the
// C++ runtime's unload can wait for ever (seen under Wine), leaving an invisible
// process behind that still holds its files. Nothing of ours is left for it to do.
// Elsewhere it returns AStatus for main to return.
int EndProcess(int AStatus);

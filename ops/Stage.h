#pragma once

#include <QString>

namespace ops {

// The named steps of the dock operations, in the order an upload goes
// through them.
enum class Stage {
    Connect,    // opening the link
    Read,       // reading the dock's firmware (or its configuration)
    Kernel,     // loading the boot kernel
    Erase,      // erasing the flash
    Write,      // writing the image and waiting for the dock to acknowledge it
    Reset,      // restarting the dock into its new firmware
    Confirm,    // waiting for the dock to come back and checking what it runs
    Configure,  // writing the configuration
    SetTime,    // setting the dock's clock
    TestEmail,  // asking the dock for a test e-mail
};

// "connect", "read", "kernel", "erase", "write", "reset",
// "confirm", "configure", "set-time", "test-email".
QString StageName(Stage S);
// What a person is told the stage does: "Connecting", "Loading Kernel", ...
QString StageCaption(Stage S);

}  // namespace ops
